import { ArrowLeftRight, Clipboard, Inbox, Radar, RotateCcwClock, Settings, Wifi, WifiOff, type LucideIcon } from "lucide-react";
import { AccountChip } from "../account/AccountChip";
import { Link, useLocation } from "react-router";
import { openExternal } from "../../lib/shell/opener";
import { isCloudEnabled } from "../../lib/cloud/config";
import { cn } from "../../lib/format";
import { displayVersion } from "../settings/appVersion";
import { startWindowDrag } from "./dragRegion";
import { SETTINGS_PATH, type SectionId } from "./layoutRules";
import { siteLinks } from "./siteConfig";
import { useConnectivity } from "./useConnectivity";

interface NavItem {
  id: SectionId;
  label: string;
  icon: LucideIcon;
}

const NAV_ITEMS: NavItem[] = [
  { id: "transfer", label: "Send & Receive", icon: ArrowLeftRight },
  { id: "inbox", label: "Quill Inbox", icon: Inbox },
  { id: "history", label: "History", icon: RotateCcwClock },
  { id: "nearby", label: "Nearby", icon: Radar },
  { id: "clipshare", label: "Clipboard", icon: Clipboard },
  { id: "settings", label: "Settings", icon: Settings },
];

const FOOTER_LINKS = [
  { label: "Website", path: "" },
  { label: "Privacy", path: "/privacy" },
  { label: "Terms", path: "/terms" },
  { label: "Docs", path: "/docs" },
];

export interface SidebarProps {
  activeView: SectionId;
  changeView(view: SectionId): void;
  isTransferActive: boolean;
}



export function Sidebar({ activeView, changeView, isTransferActive }: SidebarProps) {
  const { pathname } = useLocation();
  const online = useConnectivity();
  const links = siteLinks(FOOTER_LINKS);

  return (
    <aside className="flex w-[220px] shrink-0 flex-col border-r border-[var(--border-subtle)] bg-[var(--sidebar-bg)]">
      <div data-drag-region onMouseDown={startWindowDrag} className="flex h-14 shrink-0 items-center gap-2.5 px-4">
        <img src="/quill.svg" alt="" className="size-7 rounded-lg shadow-[0_0_14px_var(--app-primary-glow)]" />
        <div className="leading-tight">
          <div className="text-[13px] font-semibold text-[var(--text-primary)]">QuillFerry</div>
          <div className="text-[9px] text-[var(--text-muted)]">Secure Transfer</div>
        </div>
      </div>

      <AccountChip active={activeView === "account"} onOpen={() => changeView("account")} />

      <nav className="flex flex-1 flex-col gap-0.5 px-3">
        {/* The inbox needs the cloud service; a build without one does not offer it. */}
        {NAV_ITEMS.filter(({ id }) => id !== "inbox" || isCloudEnabled()).map(({ id, label, icon: Icon }) => {
          const active = id === "settings" ? pathname === SETTINGS_PATH : activeView === id;
          const className = cn(
            "flex w-full items-center gap-2.5 rounded-lg border border-transparent px-3 py-2 text-left text-[13px] text-[var(--text-secondary)] transition-colors hover:bg-[var(--nav-hover-bg)]",
            active && "border-[var(--nav-active-border)] bg-[var(--nav-active-bg)] text-[var(--nav-active-color)] hover:bg-[var(--nav-active-bg)]",
          );
          const content = (
            <>
              <Icon className="size-4" />
              <span className="flex-1">{label}</span>
              {id === "transfer" && isTransferActive && (
                <span data-testid="transfer-active-dot" className="size-1.5 rounded-full bg-[#22C55E] shadow-[0_0_6px_#22C55E]" />
              )}
            </>
          );
          return id === "settings" ? (
            <Link
              key={id}
              to={SETTINGS_PATH}
              aria-current={active ? "page" : undefined}
              className={className}
              onClick={(event) => {
                // The frame navigates with the change of section; one history entry is enough.
                event.preventDefault();
                changeView("settings");
              }}
            >
              {content}
            </Link>
          ) : (
            <button key={id} type="button" aria-current={active ? "page" : undefined} className={className} onClick={() => changeView(id)}>
              {content}
            </button>
          );
        })}
      </nav>

      {links.length > 0 && (
        <div className="flex flex-wrap gap-x-3 gap-y-1 px-4 pb-2 text-[10px] text-[var(--text-muted)]">
          {links.map(({ label, url }) => (
            <button key={label} type="button" className="cursor-pointer hover:text-[var(--text-secondary)]" onClick={() => openExternal(url).catch(() => {})}>
              {label}
            </button>
          ))}
        </div>
      )}

      <div className="flex items-center justify-between border-t border-[var(--border-subtle)] px-4 py-2.5 text-[10px]">
        {online === true && (
          <span className="flex items-center gap-1.5 text-[#22C55E]">
            <Wifi className="size-3" /> Online
          </span>
        )}
        {online === false && (
          <span className="flex items-center gap-1.5 text-[#EF4444]">
            <WifiOff className="size-3" /> Offline
          </span>
        )}
        {/* Not known yet: no claim either way. */}
        {online === null && <span />}
        <span className="text-[var(--text-muted)]">{displayVersion()}</span>
      </div>
    </aside>
  );
}
