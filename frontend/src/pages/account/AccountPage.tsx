import { Check, Eye, EyeOff, Loader2, Pencil, UserRound, X } from "lucide-react";
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { Tab, TabRow } from "../../components/ui/tabs";
import { isCloudEnabled } from "../../lib/cloud/config";
import { inviteLabel } from "../../lib/cloud/invites";
import type { AvatarChoice } from "../../lib/cloud/types";
import { cn } from "../../lib/format";
import { createAuthFormStore, isSignedIn, loadAccount, useAccountStore, type AuthField } from "../../stores/account";
import { createPeopleSearchStore, createReceivedInvitesStore } from "../../stores/accountPeople";
import { AvatarPicker, ContactAvatar } from "../inbox/Avatar";
import { useContacts } from "../inbox/hooks";

export { cleanUsername } from "../../stores/account";

type AccountTab = "profile" | "find" | "invited";

/** A store made for one visit of a screen, disposed of when the screen goes. */
function useVisitStore<T extends { getState(): object }>(create: () => T): T {
  const [store] = useState(create);
  useEffect(() => () => (store.getState() as { dispose?(): void }).dispose?.(), [store]);
  return store;
}

export function AccountPage() {
  const token = useAccountStore((s) => s.token);
  const signedIn = useAccountStore(isSignedIn);
  const keeping = useAccountStore((s) => s.tokenKeeping);
  const [tab, setTab] = useState<AccountTab>("profile");

  useEffect(() => {
    void loadAccount();
  }, []);
  // The account is refreshed whenever the token changes.
  useEffect(() => {
    if (token) void useAccountStore.getState().refreshUser();
  }, [token]);

  if (!isCloudEnabled()) return <p className="p-6 text-sm text-muted-foreground">Accounts are not available in this build.</p>;
  return (
    <div className="flex h-full flex-col gap-4 overflow-y-auto p-4">
      <header className="flex items-center gap-2">
        <UserRound className="size-5 text-[#5B50F0]" />
        <div>
          <h1 className="text-base font-semibold">Account</h1>
          <p className="text-xs text-muted-foreground">Profile, sign in, find users</p>
        </div>
      </header>
      {keeping === "session" && (
        <p className="rounded-lg bg-[#F59E0B]/15 p-2 text-xs text-[#B45309]">
          No protected storage is available on this system: you stay signed in only until QuillFerry closes.
        </p>
      )}
      {signedIn ? (
        <>
          <TabRow value={tab} onValueChange={setTab} className="flex gap-1">
            {(
              [
                ["profile", "Profile"],
                ["find", "Find People"],
                ["invited", "Invited"],
              ] as const
            ).map(([id, label]) => (
              <Tab key={id} value={id} className={cn("rounded-lg px-3 py-1.5 text-xs font-medium", tab === id ? "bg-[#5B50F0] text-white" : "hover:bg-accent")}>
                {label}
              </Tab>
            ))}
          </TabRow>
          {tab === "profile" && <ProfileTab />}
          {tab === "find" && <FindPeopleTab />}
          {tab === "invited" && <InvitedTab />}
        </>
      ) : (
        <AuthForm />
      )}
    </div>
  );
}

function AuthForm() {
  const store = useVisitStore(createAuthFormStore);
  const { mode, email, username, password, confirm, otp, show, busy, error, success, dispatch } = useStore(store);
  const submit = () => store.getState().submit();
  const edit = (field: AuthField) => (ev: { target: { value: string } }) => dispatch({ type: "edit", field, value: ev.target.value });

  const onEnter = (ev: React.KeyboardEvent) => {
    if (ev.key === "Enter") void submit();
  };
  const field = "w-full rounded-lg border border-border bg-background px-3 py-2 text-sm";
  const eye = (
    <button type="button" aria-label={show ? "Hide password" : "Show password"} className="absolute top-2 right-2" onClick={() => dispatch({ type: "toggleShow" })}>
      {show ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
    </button>
  );
  const submitText = { login: "Sign In", register: "Continue", register_otp: "Verify & Create Account", forgot: "Send Code", forgot_otp: "Reset Password" }[mode];

  return (
    <form
      className="mx-auto flex w-full max-w-sm flex-col gap-3"
      onSubmit={(ev) => {
        ev.preventDefault();
        void submit();
      }}
    >
      {(mode === "login" || mode === "register") && (
        <div className="flex rounded-lg bg-muted p-1">
          {(["login", "register"] as const).map((m) => (
            <button
              key={m}
              type="button"
              onClick={() => dispatch({ type: "chooseTab", mode: m })}
              className={cn("flex-1 rounded-md py-1.5 text-xs font-medium", mode === m && "bg-card shadow")}
            >
              {m === "login" ? "Sign In" : "Create Account"}
            </button>
          ))}
        </div>
      )}
      {(mode === "forgot" || mode === "forgot_otp") && (
        <div className="flex items-center gap-2">
          <button type="button" aria-label="Close" onClick={() => dispatch({ type: "closeReset" })}>
            <X className="size-4" />
          </button>
          <h2 className="text-sm font-semibold">Reset Password</h2>
        </div>
      )}
      {mode === "register_otp" && (
        <div className="flex items-center gap-2">
          <button type="button" aria-label="Back" onClick={() => dispatch({ type: "backToRegister" })}>
            ←
          </button>
          <h2 className="text-sm font-semibold">Verify Email</h2>
        </div>
      )}
      {mode === "register" && (
        <label className="text-xs font-medium">
          Username
          <input className={field} placeholder="Enter username" value={username} onChange={edit("username")} />
        </label>
      )}
      {(mode === "login" || mode === "register" || mode === "forgot") && (
        <label className="text-xs font-medium">
          {mode === "login" ? "Email or Username" : "Email"}
          <input className={field} placeholder={mode === "login" ? "Enter your email or username" : "Enter your email"} value={email} onChange={edit("email")} />
        </label>
      )}
      {(mode === "login" || mode === "register") && (
        <label className="text-xs font-medium">
          Password
          <span className="relative block">
            <input className={field} type={show ? "text" : "password"} placeholder="Enter your password" value={password} onChange={edit("password")} onKeyDown={onEnter} />
            {eye}
          </span>
        </label>
      )}
      {mode === "login" && (
        <button
          type="button"
          className="self-end text-xs text-[#5B50F0]"
          onClick={() => dispatch({ type: "forgotPassword" })}
        >
          Forgot password?
        </button>
      )}
      {(mode === "register_otp" || mode === "forgot_otp") && (
        <label className="text-xs font-medium">
          Verification Code (OTP)
          <input className={cn(field, "text-center font-mono")} placeholder="123456" maxLength={6} value={otp} onChange={edit("otp")} />
          <span className="text-muted-foreground">We sent a code to {email.trim()}</span>
        </label>
      )}
      {mode === "forgot_otp" && (
        <>
          <label className="text-xs font-medium">
            New Password
            <span className="relative block">
              <input className={field} type={show ? "text" : "password"} placeholder="Enter your new password" value={password} onChange={edit("password")} />
              {eye}
            </span>
          </label>
          <label className="text-xs font-medium">
            Confirm Password
            <input className={field} type={show ? "text" : "password"} placeholder="Enter again" value={confirm} onChange={edit("confirm")} onKeyDown={onEnter} />
          </label>
        </>
      )}
      {error && <p className="rounded-lg bg-[#EF4444]/10 p-2 text-xs text-[#EF4444]">{error}</p>}
      {success && <p className="rounded-lg bg-[#22C55E]/10 p-2 text-xs text-[#16A34A]">{success}</p>}
      <button type="submit" disabled={busy} className="flex items-center justify-center gap-2 rounded-lg bg-gradient-to-r from-[#5B50F0] to-[#8B5CF6] py-2 text-sm font-medium text-white disabled:opacity-60">
        {busy ? (
          <>
            <Loader2 className="size-4 animate-spin" /> Wait…
          </>
        ) : (
          submitText
        )}
      </button>
      {(mode === "login" || mode === "register") && <p className="text-center text-xs text-muted-foreground">Account is optional — QuillFerry works without one</p>}
    </form>
  );
}

function ProfileTab() {
  const user = useAccountStore((s) => s.user);
  const token = useAccountStore((s) => s.token);
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);
  const [picking, setPicking] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [confirmText, setConfirmText] = useState("");
  const [deletePassword, setDeletePassword] = useState("");
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  if (!user || !token) return null;
  const account = useAccountStore.getState();

  const saveName = async () => {
    const trimmed = name.trim();
    if (!trimmed || name === user.displayName) {
      setEditing(false);
      return;
    }
    setSaving(true);
    try {
      await account.rename(trimmed);
      setEditing(false);
    } catch {
      // The editor stays open.
    } finally {
      setSaving(false);
    }
  };

  const chooseAvatar = async (avatar: AvatarChoice) => {
    try {
      await account.chooseAvatar(avatar);
      setPicking(false);
    } catch (error) {
      console.error("Failed to update avatar", error);
    }
  };

  const remove = async () => {
    if (confirmText !== "delete") return setDeleteError("Type 'delete' to confirm");
    if (!deletePassword) return setDeleteError("Enter your password");
    setDeleting(true);
    setDeleteError(null);
    try {
      await account.deleteAccount(deletePassword);
    } catch (error) {
      setDeleteError(error instanceof Error && error.message ? error.message : "Failed to delete account");
    } finally {
      setDeleting(false);
    }
  };

  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-3 rounded-xl border border-border p-3">
        <button type="button" aria-label="Change avatar" onClick={() => setPicking(true)}>
          <ContactAvatar name={user.displayName || user.username} size={40} avatar={user.avatar} />
        </button>
        <div className="min-w-0 flex-1">
          {editing ? (
            <div className="flex items-center gap-1">
              <input
                autoFocus
                maxLength={32}
                className="min-w-0 flex-1 rounded border border-border bg-background px-2 py-1 text-sm"
                value={name}
                onChange={(e) => setName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void saveName();
                  if (e.key === "Escape") setEditing(false);
                }}
              />
              <button type="button" aria-label="Save" onClick={() => void saveName()}>
                {saving ? <Loader2 className="size-4 animate-spin" /> : <Check className="size-4" />}
              </button>
              <button type="button" aria-label="Cancel" onClick={() => setEditing(false)}>
                <X className="size-4" />
              </button>
            </div>
          ) : (
            <p className="flex items-center gap-1 text-sm font-semibold">
              {user.displayName}
              <button
                type="button"
                aria-label="Edit name"
                onClick={() => {
                  setName(user.displayName);
                  setEditing(true);
                }}
              >
                <Pencil className="size-3" />
              </button>
            </p>
          )}
          <p className="truncate text-xs text-muted-foreground">
            @{user.username} · {user.email}
          </p>
        </div>
      </div>
      <p className="text-xs text-muted-foreground">Others can find you by searching @{user.username}</p>
      <button type="button" className="rounded-lg border border-border py-2 text-sm" onClick={() => account.logout()}>
        Sign Out
      </button>
      <div className="mt-2 rounded-xl border border-[#EF4444]/40 p-3">
        <p className="mb-2 text-xs font-bold text-[#EF4444]">DANGER ZONE</p>
        {!deleteOpen ? (
          <button type="button" className="rounded-lg bg-[#EF4444] px-3 py-1.5 text-xs text-white" onClick={() => setDeleteOpen(true)}>
            Delete Account
          </button>
        ) : (
          <div className="flex flex-col gap-2 text-xs">
            <p>
              This action is permanent and cannot be undone. To proceed, please type <b className="text-[#EF4444]">delete</b> and enter your password.
            </p>
            <input className="rounded border border-border bg-background px-2 py-1 font-mono" placeholder="Type 'delete'" value={confirmText} onChange={(e) => setConfirmText(e.target.value)} />
            <input className="rounded border border-border bg-background px-2 py-1" type="password" placeholder="Enter your password" value={deletePassword} onChange={(e) => setDeletePassword(e.target.value)} />
            {deleteError && <p className="text-[#EF4444]">{deleteError}</p>}
            <div className="flex gap-2">
              <button type="button" className="rounded border border-border px-3 py-1" onClick={() => setDeleteOpen(false)}>
                Cancel
              </button>
              <button type="button" disabled={deleting} className="rounded bg-[#EF4444] px-3 py-1 text-white" onClick={() => void remove()}>
                {deleting ? "Deleting..." : "Confirm Delete"}
              </button>
            </div>
          </div>
        )}
      </div>
      {picking && <AvatarPicker name={user.displayName || user.username} avatar={user.avatar} onClose={() => setPicking(false)} onSelect={(c) => void chooseAvatar(c)} />}
    </div>
  );
}

function FindPeopleTab() {
  const user = useAccountStore((s) => s.user);
  const token = useAccountStore((s) => s.token);
  const contacts = useContacts();
  const store = useVisitStore(createPeopleSearchStore);
  const { query, results, searching, searched, sending, failed, type, invite } = useStore(store);
  if (!user || !token) return null;

  return (
    <div className="flex flex-col gap-3">
      <p className="text-xs text-muted-foreground">Search for QuillFerry users. Send an invite — they must accept before you're added as contacts.</p>
      <input className="rounded-lg border border-border bg-background px-3 py-2 text-sm" placeholder="Search @username…" value={query} onChange={(e) => type(e.target.value)} />
      {searching
        ? [0, 1, 2].map((i) => <div key={i} className="h-11 animate-pulse rounded-lg bg-muted" />)
        : results.map((r) => {
            const isContact = r.deviceId !== undefined && contacts.some((c) => c.deviceId === r.deviceId);
            const invited = (user.sentInvites ?? []).includes(r.uid);
            return (
              <div key={r.uid} className={cn("flex items-center gap-2 rounded-lg border p-2", isContact ? "border-[#22C55E]" : invited ? "border-[#5B50F0]" : "border-border")}>
                <ContactAvatar name={r.displayName || r.username} avatar={r.avatar} />
                <div className="min-w-0 flex-1">
                  <p className="truncate text-sm">{r.displayName}</p>
                  <p className="truncate text-xs text-muted-foreground">@{r.username}</p>
                </div>
                {r.uid === user.uid ? (
                  <span className="rounded-full bg-muted px-2 py-0.5 text-xs">You</span>
                ) : isContact ? (
                  <span className="flex items-center gap-1 text-xs text-[#22C55E]">
                    <Check className="size-3" /> Contact
                  </span>
                ) : invited ? (
                  <span className="rounded-full bg-[#5B50F0]/15 px-2 py-0.5 text-xs text-[#5B50F0]">Invited</span>
                ) : sending[r.uid] ? (
                  <Loader2 className="size-4 animate-spin" />
                ) : (
                  <button type="button" className={cn("rounded-md px-2 py-1 text-xs", failed[r.uid] ? "text-[#EF4444]" : "bg-[#5B50F0] text-white")} onClick={() => void invite(r)}>
                    {failed[r.uid] ? "Retry" : "Invite"}
                  </button>
                )}
              </div>
            );
          })}
      {searched && !searching && results.length === 0 && (
        <div className="text-center text-xs text-muted-foreground">
          <p className="font-medium">No users found</p>
          <p>No one with "@{query.trim()}" on QuillFerry</p>
        </div>
      )}
      {contacts.length > 0 && (
        <p className="text-xs text-muted-foreground">
          {contacts.length} {contacts.length === 1 ? "contact" : "contacts"} in Quill Inbox
        </p>
      )}
    </div>
  );
}

function InvitedTab() {
  const store = useVisitStore(createReceivedInvitesStore);
  const { invites, loading, answer, failed } = useStore(store);
  useEffect(() => {
    void store.getState().load();
  }, [store]);

  if (loading) return <div className="flex flex-col gap-2">{[0, 1, 2].map((i) => <div key={i} className="h-14 animate-pulse rounded-lg bg-muted" />)}</div>;
  if (invites.length === 0) return <p className="text-center text-xs text-muted-foreground">No pending invites</p>;
  return (
    <div className="flex flex-col gap-2">
      {invites.map((invite) => {
        const label = inviteLabel(invite);
        return (
        <div key={invite.msgId} className="flex items-center gap-2 rounded-lg border border-border p-2">
          <ContactAvatar name={label.initial} size={40} />
          <div className="min-w-0 flex-1">
            <p className="truncate text-sm">{label.name}</p>
            <p className="truncate text-xs text-muted-foreground">{label.line}</p>
            {failed[invite.msgId] && (
              <p role="alert" className="text-xs text-[#EF4444]">
                {failed[invite.msgId]}
              </p>
            )}
          </div>
          <button type="button" aria-label="Accept" className="rounded-md bg-[#22C55E] p-1.5 text-white" onClick={() => void answer(invite, true)}>
            <Check className="size-4" />
          </button>
          <button type="button" aria-label="Decline" className="rounded-md bg-[#EF4444] p-1.5 text-white" onClick={() => void answer(invite, false)}>
            <X className="size-4" />
          </button>
        </div>
        );
      })}
    </div>
  );
}
