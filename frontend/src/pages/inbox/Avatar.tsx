import { X } from "lucide-react";
import { useState } from "react";
import { AVATAR_COLORS, AVATAR_EMOJI, avatarLook, DEFAULT_AVATAR, getContactAvatar, safeAvatar, setContactAvatar } from "../../lib/cloud/avatars";
import type { AvatarChoice } from "../../lib/cloud/types";
import { Modal, ModalTitle } from "../../components/ui/modal";
import { cn } from "../../lib/format";

export function ContactAvatar({ deviceId, name, size = 28, avatar }: { deviceId?: string; name: string; size?: number; avatar?: AvatarChoice }) {
  const choice = avatar ? safeAvatar(avatar) : deviceId ? getContactAvatar(deviceId) : DEFAULT_AVATAR;
  const look = avatarLook(choice, name, size);
  return (
    <span
      aria-hidden
      className="inline-flex shrink-0 items-center justify-center rounded-full font-bold select-none"
      style={{ width: size, height: size, background: look.background, border: look.border, color: look.color, fontSize: look.fontSize }}
    >
      {look.content}
    </span>
  );
}

export function AvatarPicker({
  deviceId,
  name,
  avatar,
  onClose,
  onSelect,
}: {
  deviceId?: string;
  name: string;
  avatar?: AvatarChoice;
  onClose(): void;
  onSelect?(choice: AvatarChoice): void;
}) {
  const [current, setCurrent] = useState<AvatarChoice>(() => (avatar ? safeAvatar(avatar) : deviceId ? getContactAvatar(deviceId) : DEFAULT_AVATAR));
  const choose = (choice: AvatarChoice) => {
    setCurrent(choice);
    if (onSelect) onSelect(choice);
    else if (deviceId) setContactAvatar(deviceId, choice);
  };
  return (
    <Modal
      label={`Avatar for ${name}`}
      onClose={onClose}
      overlayClassName="items-center bg-black/50 backdrop-blur-sm"
      className="w-72 rounded-2xl border border-border bg-card p-4 shadow-xl"
    >
      <div className="mb-3 flex items-center justify-between">
        <ModalTitle className="text-sm font-semibold">Avatar for {name}</ModalTitle>
        <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 hover:bg-accent">
          <X className="size-4" />
        </button>
      </div>
      <div className="mb-3 flex justify-center">
        <ContactAvatar name={name} size={56} avatar={current} />
      </div>
      <p className="mb-1 text-xs font-medium text-muted-foreground">Emoji</p>
      <div className="mb-3 grid grid-cols-8 gap-1">
        {AVATAR_EMOJI.map((emoji) => (
          <button
            key={emoji}
            type="button"
            onClick={() => choose({ type: "emoji", value: emoji })}
            className={cn("flex size-8 items-center justify-center rounded-lg text-lg", current.type === "emoji" && current.value === emoji && "border-[1.5px] border-primary bg-[#5B50F0]/20")}
          >
            {emoji}
          </button>
        ))}
      </div>
      <p className="mb-1 text-xs font-medium text-muted-foreground">Color</p>
      <div className="grid grid-cols-8 gap-1">
        {AVATAR_COLORS.map((color) => (
          <button
            key={color}
            type="button"
            aria-label={color}
            onClick={() => choose({ type: "color", value: color })}
            className="size-8 rounded-full"
            style={{ background: color, outline: current.type === "color" && current.value === color ? `2px solid ${color}` : undefined, outlineOffset: 2 }}
          />
        ))}
      </div>
    </Modal>
  );
}
