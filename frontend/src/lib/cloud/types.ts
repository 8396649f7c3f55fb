// Records the cloud service sends, in the form the interface keeps them.

export interface AvatarChoice {
  type: "color" | "emoji";
  value: string;
}

export interface CloudUser {
  uid: string;
  username: string;
  displayName: string;
  email: string;
  avatar?: AvatarChoice;
  /** Accounts this user invited that have not answered yet. */
  sentInvites?: string[];
  /** In search results: the device whose inbox receives invitations for the account. */
  deviceId?: string;
}

export interface InboxMessage {
  id: string;
  /** The message text; its grammar is in messages.ts. */
  token: string;
  senderName: string;
  senderId: string;
  createdAt?: number;
  expiresAt?: number;
}

export interface PairedDevice {
  deviceId: string;
  deviceName: string;
}
