import { UserRound } from "lucide-react";
import { useEffect } from "react";
import { isCloudEnabled } from "../../lib/cloud/config";
import { cn } from "../../lib/format";
import { loadAccount, useAccountStore } from "../../stores/account";
import { settingsLoaded, useAppSettingStore } from "../../stores/settings";
import { chipDeviceName } from "../layout/layoutRules";
import { ContactAvatar } from "../inbox/Avatar";

/** The sidebar's account chip: the signed-in account, or the device with an invitation to sign in. */
export function AccountChip({ active, onOpen }: { active: boolean; onOpen(): void }) {
  const user = useAccountStore((s) => s.user);
  const deviceName = useAppSettingStore((s) => s.deviceName);
  const hydrated = useAppSettingStore(() => settingsLoaded());
  const cloud = isCloudEnabled();
  useEffect(() => {
    if (cloud) void loadAccount();
  }, [cloud]);
  // Without the cloud service there are no accounts: the chip only names this device.
  if (!cloud) {
    return (
      <div className="flex w-full items-center gap-2 rounded-xl p-2 text-left" data-testid="device-chip">
        <span className="flex size-8 items-center justify-center rounded-lg bg-muted">
          <UserRound className="size-4 text-muted-foreground" />
        </span>
        <span className="min-w-0">
          <span className="block truncate text-sm font-medium">{chipDeviceName(deviceName, hydrated)}</span>
          <span className="block truncate text-xs text-muted-foreground">This device</span>
        </span>
      </div>
    );
  }
  return (
    <button
      type="button"
      onClick={onOpen}
      className={cn("flex w-full items-center gap-2 rounded-xl p-2 text-left hover:bg-accent", active && "bg-[#5B50F0]/10 text-[#5B50F0]")}
    >
      {user ? (
        <ContactAvatar name={user.displayName || user.username} size={32} avatar={user.avatar} />
      ) : (
        <span className="flex size-8 items-center justify-center rounded-lg bg-muted">
          <UserRound className="size-4 text-muted-foreground" />
        </span>
      )}
      <span className="min-w-0">
        <span className="block truncate text-sm font-medium">{user ? user.displayName : chipDeviceName(deviceName, hydrated)}</span>
        <span className="block truncate text-xs text-muted-foreground">{user ? `@${user.username}` : "Sign in / Create account"}</span>
      </span>
    </button>
  );
}
