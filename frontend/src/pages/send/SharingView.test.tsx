import { act, fireEvent, render, screen } from "@testing-library/react";
import QRCode from "qrcode";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { cloudApiBase, setCloudApiBase } from "../../lib/cloud/config";
import { protectTicket, unlockTicket } from "../../lib/ticketPassword";
import { SharingView, type SharingViewProps } from "./SharingView";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));
vi.mock("qrcode", () => ({ default: { toCanvas: vi.fn(async () => {}) } }));

const BARE = "blobbareticket";
let locked: string;

beforeAll(async () => {
  locked = await protectTicket(BARE, "s3cret");
});

beforeEach(() => {
  fake.reset();
  vi.mocked(QRCode.toCanvas).mockClear();
});

function renderSharing(props: Partial<SharingViewProps>) {
  const all: SharingViewProps = {
    selectedPath: "/home/a/report.pdf",
    selectedPaths: [],
    pathType: "file",
    ticket: BARE,
    copySuccess: false,
    transferProgress: null,
    isTransporting: false,
    isBroadcastMode: false,
    currentFileIndex: 0,
    totalFileCount: 0,
    onCopyTicket: () => {},
    onSetBroadcast: () => {},
    ...props,
  };
  return render(<SharingView {...all} />);
}

describe("SharingView", () => {
  // The page that knew the password may have been left and opened again: the ticket alone tells.
  it.each([
    { name: "a locked ticket, the password no longer known", ticket: () => locked, badge: true, line: "Receiver must enter the password you set to connect" },
    { name: "a bare ticket", ticket: () => BARE, badge: false, line: "Share this code with the recipient to begin the transfer" },
  ])("$name", ({ ticket, badge, line }) => {
    renderSharing({ ticket: ticket(), transferPassword: undefined });
    expect(screen.queryByText("Password protected") !== null).toBe(badge);
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("puts the locked ticket into the QR code of a protected share, and closes it when a receiver connects", async () => {
    renderSharing({ ticket: locked });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Show QR Code" })));
    const [, text] = vi.mocked(QRCode.toCanvas).mock.calls.at(-1)!;
    expect(text).toBe(locked);
    expect(text).not.toContain(BARE);
    // What a scanner reads still needs the password.
    await expect(unlockTicket(String(text), "wrong")).rejects.toThrow();
    expect(await unlockTicket(String(text), "s3cret")).toBe(BARE);

    await act(async () => fake.emit("quill:transfer-started"));
    expect(screen.getByRole("button", { name: "Show QR Code" })).toBeTruthy();
  });
});

describe("features of the cloud service", () => {
  it.each([
    { name: "a build without the service", base: "", inbox: false },
    { name: "a build with the service", base: "http://127.0.0.1:47802", inbox: true },
  ])("$name: Send via Inbox offered $inbox", ({ base, inbox }) => {
    const before = cloudApiBase();
    setCloudApiBase(base);
    try {
      renderSharing({ ticket: BARE });
      expect(screen.queryByRole("button", { name: /Send via Inbox/ }) !== null).toBe(inbox);
      expect(screen.getByRole("button", { name: "Show QR Code" })).toBeTruthy();
    } finally {
      setCloudApiBase(before);
    }
  });
});
