import { isCloudEnabled } from "../../lib/cloud/config";
import { Bell, ChevronDown, Folder, Layers, Moon, Palette, Play, Power, Smartphone, Sun, Volume2, Laptop, type LucideIcon } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { Button } from "../../components/ui/button";
import { Switch } from "../../components/ui/switch";
import { errorText } from "../../lib/bridge-errors";
import { setStartOnBoot as setStartOnBootCommand } from "../../lib/commands";
import { cn } from "../../lib/format";
import { useTranslation } from "../../lib/i18n-react";
import { openDialog } from "../../lib/shell/dialog";
import { openExternal } from "../../lib/shell/opener";
import { useOutcome } from "../../lib/outcome";
import { downloadDir } from "../../lib/shell/path";
import { playRingtone } from "../../lib/sounds";
import { settingsWritten, useAppSettingStore } from "../../stores/settings";
import { forgetRefusal, useShellSwitchStore, type ShellSwitch } from "../../stores/shellSwitches";
import { useThemeStore, type Theme } from "../../stores/theme";
import { useCloseToTraySync } from "../layout/frameEffects";
import { sitePage, siteLinks } from "../layout/siteConfig";
import { canSaveDeviceName, DEVICE_NAME_MAX, RINGTONE_OPTIONS, shortFolder } from "./settingsRules";
import { UpdaterPanel } from "./UpdaterPanel";

const SAVED_MS = 1500;

function Section({ icon: Icon, title, children }: { icon: LucideIcon; title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h2 className="flex items-center gap-2 border-b border-[var(--border-subtle)] pb-1.5 text-[11px] font-semibold tracking-wider text-[var(--text-muted)] uppercase">
        <Icon className="size-3.5 text-[var(--app-primary)]" />
        {title}
      </h2>
      {children}
    </section>
  );
}

function Card({ className, children }: { className?: string; children: ReactNode }) {
  return <div className={cn("rounded-xl border border-[var(--border-subtle)] bg-[var(--surface-1)] p-3.5", className)}>{children}</div>;
}

function SettingSwitch({ checked, onChange, label }: { checked: boolean; onChange(value: boolean): void; label: string }) {
  return (
    <Switch
      aria-label={label}
      checked={checked}
      onCheckedChange={onChange}
      className="data-[state=checked]:bg-[#5B50F0] data-[state=unchecked]:border-[var(--input-border)] data-[state=unchecked]:bg-[var(--border-subtle)]"
    />
  );
}

/** A red line under a control: what did not happen, and why. */
function FailureLine({ children }: { children: ReactNode }) {
  return (
    <p role="alert" className="rounded-lg bg-[#EF4444]/10 px-3 py-2 text-[11px] text-[#EF4444]">
      {children}
    </p>
  );
}

function SwitchRow({ label, description, checked, onChange }: { label: string; description: string; checked: boolean; onChange(value: boolean): void }) {
  return (
    <Card className="flex items-center justify-between gap-4">
      <div className="min-w-0">
        <div className="text-[13px] font-medium text-[var(--text-primary)]">{label}</div>
        <div className="text-[11px] text-[var(--text-muted)]">{description}</div>
      </div>
      <SettingSwitch label={label} checked={checked} onChange={onChange} />
    </Card>
  );
}

function DeviceNameCard() {
  const stored = useAppSettingStore((s) => s.deviceName);
  const setDeviceName = useAppSettingStore((s) => s.setDeviceName);
  const [field, setField] = useState(stored);
  const [shownStored, setShownStored] = useState(stored);
  // "✓ Saved" once the settings file has been written; a failed write says so and can be tried again.
  const saving = useOutcome(SAVED_MS);
  // The field follows the stored name whenever that changes (another window, the start-up lookup).
  if (stored !== shownStored) {
    setShownStored(stored);
    setField(stored);
  }

  const save = () => {
    const name = field.trim();
    if (name === "") return;
    setDeviceName(name);
    void saving.run(settingsWritten);
  };
  const retry = saving.error !== null && field.trim() !== "";

  return (
    <Card className="flex flex-col gap-2">
      <p className="text-[11px] text-[var(--text-muted)]">Device name visible to others during transfers.</p>
      <div className="flex gap-2">
        <input
          aria-label="Device name"
          value={field}
          maxLength={DEVICE_NAME_MAX}
          placeholder="Your device name"
          onChange={(event) => setField(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") save();
          }}
          className="h-8 min-w-0 flex-1 rounded-lg border border-[var(--input-border)] bg-[var(--input-bg)] px-2.5 text-[13px] text-[var(--input-text)] outline-none focus:border-[var(--app-primary)]"
        />
        <Button size="sm" disabled={saving.busy || !(canSaveDeviceName(field, stored) || retry)} onClick={save}>
          {saving.done ? "✓ Saved" : "Save"}
        </Button>
      </div>
      {saving.error && <FailureLine>Could not save device name: {saving.error}</FailureLine>}
    </Card>
  );
}

function SaveLocationCard() {
  const downloadsPath = useAppSettingStore((s) => s.downloadsPath);
  const setDownloadsPath = useAppSettingStore((s) => s.setDownloadsPath);
  const [systemDownloads, setSystemDownloads] = useState("");

  useEffect(() => {
    let live = true;
    downloadDir().then(
      (dir) => live && setSystemDownloads(dir),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const choose = async () => {
    try {
      const folder = await openDialog({ directory: true, multiple: false });
      if (folder) setDownloadsPath(folder);
    } catch {
      // The dialog failing leaves the folder as it was; there is nothing to tell.
    }
  };

  return (
    <Card className="flex flex-col gap-2">
      <p className="text-[11px] text-[var(--text-muted)]">Where received files are saved.</p>
      <button
        type="button"
        onClick={() => void choose()}
        className="flex w-full cursor-pointer items-center gap-2 rounded-lg border border-[var(--input-border)] bg-[var(--input-bg)] px-3 py-2 text-left text-[13px] hover:border-[var(--app-primary)]"
      >
        <Folder className="size-4 shrink-0 text-[var(--app-primary)]" />
        <span className="min-w-0 flex-1 truncate">{shortFolder(downloadsPath || systemDownloads)}</span>
        <span className="text-[11px] text-[var(--text-muted)]">Change</span>
      </button>
    </Card>
  );
}

function SoundsSection() {
  const transferSounds = useAppSettingStore((s) => s.transferSounds);
  const setTransferSounds = useAppSettingStore((s) => s.setTransferSounds);
  const ringtone = useAppSettingStore((s) => s.ringtone);
  const setRingtone = useAppSettingStore((s) => s.setRingtone);
  const autoReceive = useAppSettingStore((s) => s.autoReceive);
  const setAutoReceive = useAppSettingStore((s) => s.setAutoReceive);
  return (
    <Section icon={Volume2} title="Sounds">
      <SwitchRow label="Transfer sounds" description="Play a sound when a transfer completes or fails." checked={transferSounds} onChange={setTransferSounds} />
      {transferSounds && (
        <Card className="flex items-center justify-between gap-4">
          <div className="min-w-0">
            <div className="text-[13px] font-medium">Ringtone</div>
            <div className="text-[11px] text-[var(--text-muted)]">Select the sound for success notifications.</div>
          </div>
          <div className="flex items-center gap-2">
            <Button variant="ghost" size="icon-sm" title="Preview sound" aria-label="Preview sound" onClick={() => playRingtone(ringtone)}>
              <Play className="size-4" />
            </Button>
            <span className="relative">
              <select
                aria-label="Ringtone"
                value={ringtone}
                onChange={(event) => setRingtone(event.target.value)}
                className="h-8 cursor-pointer appearance-none rounded-lg border border-[var(--input-border)] bg-[var(--input-bg)] pr-7 pl-2.5 text-[13px] text-[var(--input-text)] outline-none focus:border-[var(--app-primary)]"
              >
                {RINGTONE_OPTIONS.map(({ value, label }) => (
                  <option key={value} value={value} className="bg-[var(--popover)] text-[var(--popover-foreground)]">
                    {label}
                  </option>
                ))}
              </select>
              <ChevronDown className="pointer-events-none absolute top-2 right-2 size-4 text-[var(--text-muted)]" />
            </span>
          </div>
        </Card>
      )}
      {isCloudEnabled() && (
        <SwitchRow
          label="Auto-receive from Inbox"
          description="Automatically download files sent to your Quill Inbox — no tap needed."
          checked={autoReceive}
          onChange={setAutoReceive}
        />
      )}
    </Section>
  );
}

const THEMES: { value: Theme; label: string; icon: LucideIcon }[] = [
  { value: "light", label: "Light", icon: Sun },
  { value: "dark", label: "Dark", icon: Moon },
  { value: "auto", label: "System", icon: Laptop },
];

function AppearanceSection() {
  const { t } = useTranslation();
  const activeTheme = useThemeStore((s) => s.activeTheme);
  const setTheme = useThemeStore((s) => s.setTheme);
  return (
    <Section icon={Palette} title={t("settings.theme.title")}>
      <Card className="flex flex-col gap-2.5">
        <p className="text-[11px] text-[var(--text-muted)]">{t("settings.theme.description")}</p>
        <div className="grid grid-cols-3 gap-2">
          {THEMES.map(({ value, label, icon: Icon }) => (
            <button
              key={value}
              type="button"
              aria-pressed={activeTheme === value}
              onClick={() => setTheme(value)}
              className={cn(
                "flex cursor-pointer flex-col items-center gap-1.5 rounded-lg border border-[var(--border-subtle)] py-2.5 text-[12px] text-[var(--text-secondary)] hover:bg-[var(--nav-hover-bg)]",
                activeTheme === value && "border-[rgba(91,80,240,0.35)] bg-[rgba(91,80,240,0.15)] text-[var(--nav-active-color)]",
              )}
            >
              <Icon className="size-4" />
              {label}
            </button>
          ))}
        </div>
      </Card>
    </Section>
  );
}

/** A switch whose effect lives in the shell: a refused change puts it back and says why. */
function ShellSwitchRow({ which, onChange, ...row }: { which: ShellSwitch; label: string; description: string; checked: boolean; onChange(value: boolean): void }) {
  const refused = useShellSwitchStore((s) => s.refused[which]);
  return (
    <div className="flex flex-col gap-2">
      <SwitchRow
        {...row}
        onChange={(value) => {
          forgetRefusal(which);
          onChange(value);
        }}
      />
      {refused && <FailureLine>{refused}</FailureLine>}
    </div>
  );
}

function CloseToTrayCard() {
  const minimizeToTray = useAppSettingStore((s) => s.minimizeToTray);
  const setMinimizeToTray = useAppSettingStore((s) => s.setMinimizeToTray);
  useCloseToTraySync();
  return (
    <ShellSwitchRow
      which="closeToTray"
      label="Close to tray"
      description="When enabled, closing the app hides it to the system tray instead of quitting — keeping it running in the background."
      checked={minimizeToTray}
      onChange={setMinimizeToTray}
    />
  );
}

function StartupSection() {
  const startOnBoot = useAppSettingStore((s) => s.startOnBoot);
  const setStartOnBoot = useAppSettingStore((s) => s.setStartOnBoot);
  const [error, setError] = useState("");
  const change = async (enabled: boolean) => {
    setError("");
    try {
      await setStartOnBootCommand(enabled);
      setStartOnBoot(enabled);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  return (
    <Section icon={Power} title="Startup">
      <SwitchRow
        label="Launch on system startup"
        description="Automatically start QuillFerry when you log in."
        checked={startOnBoot}
        onChange={(value) => void change(value)}
      />
      {error && <FailureLine>Could not update startup setting: {error}</FailureLine>}
    </Section>
  );
}

const FOOTER_LINKS = [
  { label: "Website", path: "" },
  { label: "Privacy Policy", path: "/privacy" },
  { label: "Terms of Service", path: "/terms" },
  { label: "Documentation", path: "/docs" },
];

const open = (url: string) => openExternal(url).catch(() => {});

export function SettingsPage() {
  const s = useAppSettingStore();
  const reportPage = sitePage("/report");
  const links = siteLinks(FOOTER_LINKS);

  return (
    <div className="quill-fade-in h-full overflow-y-auto">
      <div className="mx-auto flex max-w-2xl flex-col gap-5 px-6 py-5">
        <Section icon={Smartphone} title="Device">
          <DeviceNameCard />
        </Section>
        <Section icon={Bell} title="Notifications">
          <SwitchRow
            label="Enable notifications"
            description="Show a system notification when a file transfer completes."
            checked={s.enableNotifications}
            onChange={s.setEnableNotifications}
          />
        </Section>
        <Section icon={Folder} title="Save Location">
          <SaveLocationCard />
        </Section>
        <SoundsSection />
        <AppearanceSection />
        <CloseToTrayCard />
        <Section icon={Layers} title="Floating Widgets">
          <ShellSwitchRow
            which="dropZone"
            label="Enable Floating DropZone"
            description="Always-on-top dropzone for instant file sharing from anywhere."
            checked={s.enableDropZone}
            onChange={s.setEnableDropZone}
          />
        </Section>
        <StartupSection />
        <UpdaterPanel />
        {reportPage && (
          <button
            type="button"
            onClick={() => void open(reportPage)}
            className="flex cursor-pointer items-center justify-between rounded-xl border border-[var(--border-subtle)] bg-[var(--surface-1)] p-3.5 text-left hover:bg-[var(--nav-hover-bg)]"
          >
            <span>
              <span className="block text-[13px] font-medium">Report an Issue</span>
              <span className="block text-[11px] text-[var(--text-muted)]">Bug, feedback or feature request</span>
            </span>
            <span className="text-[12px] text-[var(--app-primary)]">Open →</span>
          </button>
        )}
        {links.length > 0 && (
          <footer className="flex flex-wrap justify-center gap-4 border-t border-[var(--border-subtle)] pt-3 text-[11px] text-[var(--text-muted)]">
            {links.map(({ label, url }) => (
              <button key={label} type="button" className="cursor-pointer hover:text-[var(--text-secondary)]" onClick={() => void open(url)}>
                {label}
              </button>
            ))}
          </footer>
        )}
      </div>
    </div>
  );
}

