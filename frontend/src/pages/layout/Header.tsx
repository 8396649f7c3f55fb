import { PingDot } from "../../components/PingDot";
import type { HeaderTitle, Pill } from "./layoutRules";
import { startWindowDrag } from "./dragRegion";

export function StatusPill({ pill }: { pill: Pill }) {
  return (
    <span
      key={pill.status}
      role="status"
      className="quill-fade-in flex items-center gap-2 rounded-full border border-[var(--border-subtle)] bg-[var(--surface-1)] px-2.5 py-1 transition-opacity duration-300"
      style={{ animationDuration: "0.3s" }}
    >
      <PingDot color={pill.dot} haloClassName="opacity-50" />
      <span className={`text-[11px] font-medium ${pill.labelTint}`}>
        {pill.label}
      </span>
    </span>
  );
}

export function Header({ title, pill }: { title: HeaderTitle; pill: Pill | null }) {
  return (
    <header data-drag-region onMouseDown={startWindowDrag} className="flex h-12 shrink-0 items-center justify-between border-b border-[var(--border-subtle)] px-5">
      <div className="leading-tight">
        <h1 className="text-[13px] font-semibold text-[var(--text-primary)]">{title.title}</h1>
        <p className="text-[11px] text-[var(--text-muted)]">{title.subtitle}</p>
      </div>
      {pill && <StatusPill pill={pill} />}
    </header>
  );
}

export function UpdateBanner({ version, onInstall }: { version: string; onInstall(): void }) {
  return (
    <div className="flex shrink-0 items-center justify-between gap-3 bg-[var(--app-primary)] px-5 py-2 text-[12px] text-white">
      <span>
        QuillFerry v{version} is available!
      </span>
      <button type="button" onClick={onInstall} className="cursor-pointer rounded-md bg-white/20 px-2.5 py-1 text-[11px] font-medium hover:bg-white/30">
        Install Update
      </button>
    </div>
  );
}
