import { headerTitle, type SectionId } from "./layoutRules";

/**
 * Stand-in body for a section whose page has not been built yet (inbox,
 * nearby, clipboard, account): its title and a short note.
 */
export function SectionPlaceholder({ view }: { view: Exclude<SectionId, "transfer" | "settings"> }) {
  const { title, subtitle } = headerTitle("/", view, "send");
  return (
    <div className="quill-fade-in flex h-full flex-col items-center justify-center gap-1 p-6 text-center">
      <h2 className="text-base font-semibold text-[var(--text-primary)]">{title}</h2>
      <p className="text-[12px] text-[var(--text-muted)]">{subtitle}</p>
      <p className="mt-3 text-[11px] text-[var(--text-muted)]">This section is not available yet.</p>
    </div>
  );
}
