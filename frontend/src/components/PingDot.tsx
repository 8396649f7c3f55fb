import { cn } from "../lib/format";
import { useProgressMoving } from "../stores/progressMotion";

/**
 * An 8 px status dot with a halo of its colour that expands and fades
 * ("quill-ping"). The halo rests, hidden under the dot, while a transfer's
 * progress visibly moves (see progressMotion).
 */
export function PingDot({ dotClassName, haloClassName, color, testId }: {
  dotClassName?: string;
  haloClassName?: string;
  /** The colour of both, when not given by the class names. */
  color?: string;
  testId?: string;
}) {
  const resting = useProgressMoving();
  const background = color === undefined ? undefined : { background: color };
  return (
    <span className="relative flex size-2" data-testid={testId}>
      <span
        className={cn("absolute inset-0 rounded-full", !resting && "quill-ping", haloClassName)}
        style={background}
        data-halo={resting ? "resting" : "pulsing"}
      />
      <span className={cn("relative size-2 rounded-full", dotClassName)} style={background} />
    </span>
  );
}
