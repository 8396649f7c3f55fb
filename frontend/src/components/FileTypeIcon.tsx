import type { ReactNode } from "react";
import { fileKind, type FileKind } from "../lib/fileKind";

interface Label {
  text: string;
  color: string;
  /** Dark text on the light badges. */
  darkText?: boolean;
}

const LABELS: Partial<Record<FileKind, Label>> = {
  spreadsheet: { text: "XLS", color: "oklch(69.6% .17 162.48)" },
  presentation: { text: "PPT", color: "oklch(70.5% .213 47.604)" },
  document: { text: "DOC", color: "oklch(62.3% .214 259.815)" },
  pdf: { text: "PDF", color: "oklch(64.5% .246 16.439)" },
  json: { text: "JSON", color: "oklch(85.2% .199 91.936)", darkText: true },
  text: { text: "TXT", color: "oklch(82.8% .189 84.429)", darkText: true },
  archive: { text: "ZIP", color: "oklch(66.6% .179 58.318)" },
  image: { text: "IMG", color: "oklch(65.6% .241 354.308)" },
};

const FAINT = "#cbd5e1";
const DARK = "#94a3b8";

/** Rows of text as rounded bars. */
function lines(ys: number[], width = 36, x = 14): ReactNode {
  return ys.map((y, i) => <rect key={y} x={x} y={y} width={i === ys.length - 1 ? width * 0.6 : width} height={3} rx={1.5} fill={FAINT} />);
}

function sketch(kind: FileKind): ReactNode {
  switch (kind) {
    case "document":
      return lines([22, 29, 36, 43, 50]);
    case "spreadsheet":
      return (
        <g>
          {[0, 1, 2].map((col) => (
            <rect key={`h${col}`} x={12 + col * 13} y={20} width={12} height={6} fill={DARK} />
          ))}
          {[0, 1, 2, 3].flatMap((row) =>
            [0, 1, 2].map((col) => <rect key={`${row}-${col}`} x={12 + col * 13} y={27 + row * 7} width={12} height={6} fill={FAINT} />),
          )}
        </g>
      );
    case "presentation":
      return (
        <g>
          <rect x={10} y={18} width={40} height={30} rx={2} fill="#f1f5f9" stroke={FAINT} />
          <rect x={14} y={21} width={32} height={4} rx={1} fill={DARK} />
          <rect x={15} y={29} width={10} height={10} fill={FAINT} />
          <circle cx={33} cy={34} r={5} fill={FAINT} />
          <rect x={14} y={42} width={24} height={2} rx={1} fill={FAINT} />
          <rect x={14} y={45} width={16} height={2} rx={1} fill={FAINT} />
          {[24, 30, 36].map((cx) => (
            <circle key={cx} cx={cx} cy={53} r={1.5} fill={DARK} />
          ))}
        </g>
      );
    case "archive":
      return (
        <g>
          {[0, 1, 2, 3, 4, 5, 6].map((i) => (
            <rect key={i} x={i % 2 === 0 ? 26 : 30} y={12 + i * 5} width={4} height={5} fill={i % 2 === 0 ? FAINT : DARK} />
          ))}
          <rect x={25} y={48} width={10} height={10} rx={2} fill={DARK} />
        </g>
      );
    case "image":
      return (
        <g>
          <circle cx={40} cy={26} r={5} fill="#facc15" />
          <path d="M8 56 L24 36 L36 50 Z" fill="#4ade80" />
          <path d="M22 56 L40 38 L56 56 Z" fill="#22c55e" />
        </g>
      );
    case "text":
      return (
        <g fill="none" stroke={DARK} strokeWidth={1.5} strokeLinecap="round">
          <path d="M12 24 q4 -4 8 0 t8 0 t8 0 t8 0" />
          <path d="M12 33 q4 -4 8 0 t8 0 t8 0" />
          <path d="M12 42 q4 -4 8 0 t8 0 t8 0 t6 0" />
          <path d="M11 28 L50 27 M11 37 L50 36 M11 46 L50 45" stroke={FAINT} strokeWidth={0.75} />
        </g>
      );
    case "json":
      return (
        <g fontFamily="monospace" fontSize={8} fill={DARK}>
          <text x={12} y={24}>{"{"}</text>
          <rect x={18} y={28} width={12} height={3} rx={1} fill="#38bdf8" />
          <text x={31} y={31}>:</text>
          <rect x={35} y={28} width={14} height={3} rx={1} fill="#f59e0b" />
          <rect x={18} y={36} width={10} height={3} rx={1} fill="#38bdf8" />
          <text x={29} y={39}>:</text>
          <rect x={33} y={36} width={10} height={3} rx={1} fill="#a78bfa" />
          <text x={12} y={50}>{"}"}</text>
        </g>
      );
    case "pdf":
      return (
        <g>
          {lines([22, 29, 36, 43])}
          <rect x={14} y={50} width={12} height={3} rx={1.5} fill="#334155" />
        </g>
      );
    default:
      return (
        <g>
          <rect x={14} y={22} width={30} height={4} rx={2} fill={FAINT} />
          <rect x={14} y={30} width={22} height={4} rx={2} fill={FAINT} />
          <rect x={14} y={38} width={26} height={4} rx={2} fill={FAINT} />
          <path d="M38 56 q3 -5 6 0 t6 -2" fill="none" stroke={DARK} strokeWidth={1.2} strokeLinecap="round" />
        </g>
      );
  }
}

/** The card with a bevelled top-right corner that every kind is drawn on. */
function Card({ children }: { children: ReactNode }) {
  return (
    <g>
      <path d="M4 4 H48 L60 16 V76 H4 Z" fill="#ffffff" stroke="#e2e8f0" strokeWidth={1} filter="url(#quill-file-shadow)" />
      <path d="M48 4 V16 H60" fill="#f1f5f9" stroke="#e2e8f0" strokeWidth={1} />
      {children}
    </g>
  );
}

function FolderDrawing() {
  const rows: [string, string][] = [
    ["#38bdf8", "#f59e0b"],
    ["#a78bfa", "#fb7185"],
    ["#f59e0b", "#38bdf8"],
  ];
  return (
    <g>
      <path d="M4 10 H24 L30 16 H60 V70 H4 Z" fill="#cbd5e1" />
      <rect x={4} y={18} width={56} height={58} rx={3} fill="#ffffff" stroke="#e2e8f0" filter="url(#quill-file-shadow)" />
      {rows.map(([a, b], i) => (
        <g key={i}>
          <rect x={12} y={32 + i * 10} width={14} height={4} rx={2} fill={a} />
          <text x={28} y={36 + i * 10} fontSize={7} fill={DARK} fontFamily="monospace">
            :
          </text>
          <rect x={33} y={32 + i * 10} width={18} height={4} rx={2} fill={b} />
        </g>
      ))}
    </g>
  );
}

export interface FileTypeIconProps {
  mimeType?: string | null;
  fileName?: string | null;
  className?: string;
}

/** A small picture of the offered item, for previews without a thumbnail. */
export function FileTypeIcon({ mimeType, fileName, className }: FileTypeIconProps) {
  const kind = fileKind(mimeType, fileName);
  const label = LABELS[kind];
  // Drawn at the medium size and shown at 60 % about the centre; the image kind sits 4 px lower.
  const transform = `translate(40 ${kind === "image" ? 44 : 40}) scale(0.6) translate(-32 -40)`;

  return (
    <svg viewBox="0 0 80 80" width={80} height={80} className={className} role="img" aria-label={label ? `${label.text} file` : kind} data-kind={kind}>
      <defs>
        <filter id="quill-file-shadow" x="-20%" y="-20%" width="140%" height="140%">
          <feDropShadow dx="0" dy="2" stdDeviation="2" floodOpacity="0.15" />
        </filter>
      </defs>
      <g transform={transform}>
        {kind === "folder" ? <FolderDrawing /> : <Card>{sketch(kind)}</Card>}
        {label && (
          <g>
            <rect x={30} y={56} width={label.text.length > 3 ? 36 : 30} height={16} rx={4} fill={label.color} />
            <text
              x={30 + (label.text.length > 3 ? 18 : 15)}
              y={67.5}
              textAnchor="middle"
              fontSize={10}
              fontWeight={600}
              fill={label.darkText ? "#000" : "#fff"}
              fontFamily="system-ui, sans-serif"
            >
              {label.text}
            </text>
          </g>
        )}
      </g>
    </svg>
  );
}
