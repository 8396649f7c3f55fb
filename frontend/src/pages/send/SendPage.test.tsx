import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { SEND_FAILED_TEXT } from "../../flows/send";
import { forgetMainSender, holdMainSender } from "../../flows/sender";
import { createI18n } from "../../lib/i18n";
import { TranslationProvider } from "../../lib/i18n-react";
import common from "../../translations/en/common.json";
import { useHistoryStore } from "../../stores/history";
import { initialTransferValues, useTransferStore } from "../../stores/transfer";
import { SendPage } from "./SendPage";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

const FILE = "/home/ada/report.pdf";

/** The shell's one share; `refusal` makes its stop fail as given. */
let nativeShare: string | null;
let refusal: (() => never) | null;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  fake.reset();
  installFakeStoreFiles();
  nativeShare = null;
  refusal = null;
  fake.handle("start_sharing", () => (nativeShare = "blobticket1"));
  fake.handle("stop_sharing", () => {
    refusal?.();
    nativeShare = null;
    return null;
  });
  fake.handle("get_sharing_status", () => nativeShare);
  fake.refuse("plugin:native-utils|start_foreground_service");
  fake.refuse("plugin:native-utils|stop_foreground_service");
  useTransferStore.setState(initialTransferValues);
  useHistoryStore.setState({ records: [] });
  forgetMainSender();
});

const renderPage = () =>
  render(
    <TranslationProvider i18n={createI18n({ en: { common } }, "en")}>
      <SendPage />
    </TranslationProvider>,
  );

/** The Send page with a file shared, waiting for its receiver. */
async function sharing() {
  useTransferStore.getState().selectPath(FILE, "file");
  const page = renderPage();
  fireEvent.click(screen.getByRole("button", { name: "Start Secure Transfer" }));
  await screen.findByText("Awaiting connection...");
  return page;
}

const stopButton = () => screen.getByRole("button", { name: "Stop" });

describe("a refused stop", () => {
  it.each<{ name: string; refuse: () => never; shown: string }>([
    {
      name: "a command the shell refuses",
      refuse: () => {
        throw "Task join error: the runtime is shutting down";
      },
      shown: "Task join error: the runtime is shutting down",
    },
    {
      name: "a rejected call",
      refuse: () => {
        throw new Error("The native side broke the contract of stop_sharing: answer: expected null, got false");
      },
      shown: "The native side broke the contract of stop_sharing: answer: expected null, got false",
    },
  ])("$name: the share still shows as sharing, with the error and the means to try again", async ({ refuse, shown }) => {
    await sharing();
    refusal = refuse;
    await act(async () => fireEvent.click(stopButton()));

    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Could Not Stop")).toBeTruthy();
    expect(within(dialog).getByText(`Failed to stop the transfer: ${shown}`)).toBeTruthy();
    expect(nativeShare).toBe("blobticket1");
    expect(useTransferStore.getState()).toMatchObject({ viewState: "SHARING", ticket: "blobticket1", shareTicket: "blobticket1" });
    expect(screen.getByText("Awaiting connection...")).toBeTruthy();
    expect(screen.getByText("blobticket1")).toBeTruthy();

    // The dialog's own stop tries again; this time the shell ends the share.
    refusal = null;
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Stop Transfer" })));
    await waitFor(() => expect(screen.queryByText("Awaiting connection...")).toBeNull());
    expect(nativeShare).toBeNull();
    expect(useTransferStore.getState()).toMatchObject({ viewState: "IDLE", shareTicket: null, ticket: null });
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blobticket1" }, { ticket: "blobticket1" }]);
  });

  it("while a receiver downloads: the transfer goes on showing, and no cancellation is recorded", async () => {
    await sharing();
    await act(async () => fake.emit("quill:transfer-started", { ticket: "blobticket1" }));
    await screen.findByTestId("transfer-progress");
    refusal = () => {
      throw "Router shutdown failed";
    };
    await act(async () => fireEvent.click(stopButton()));
    await screen.findByText("Failed to stop the transfer: Router shutdown failed");
    expect(screen.getByTestId("transfer-progress")).toBeTruthy();
    expect(screen.queryByText("Transfer Cancelled")).toBeNull();
    expect(useHistoryStore.getState().records).toEqual([]);
  });
});

describe("a failed send", () => {
  it("reads as failed with its reason, and History keeps it as an unfinished transfer marked failed", async () => {
    await sharing();
    await act(async () => fake.emit("quill:transfer-started", { ticket: "blobticket1" }));
    await act(async () => fake.emit("quill:transfer-failed", { ticket: "blobticket1" }));
    expect(await screen.findByText("Transfer Failed")).toBeTruthy();
    expect(screen.getByText(SEND_FAILED_TEXT)).toBeTruthy();
    expect(screen.queryByText("Transfer Cancelled")).toBeNull();
    expect(useHistoryStore.getState().records).toMatchObject([{ direction: "sent", status: "cancelled", fileName: "report.pdf", failure: SEND_FAILED_TEXT }]);
  });
});

describe("a share that ends while another section is shown", () => {
  it.each([
    { event: "quill:transfer-completed", shown: "Transfer Completed Successfully", status: "completed" },
    { event: "quill:transfer-failed", shown: "Transfer Failed", status: "cancelled" },
  ])("$event: the window's sender ends it, records it, and the page shows it on return", async ({ event, shown, status }) => {
    // The window's frame holds the sender for the window's life.
    const release = holdMainSender();
    try {
      const page = await sharing();
      await act(async () => fake.emit("quill:transfer-started", { ticket: "blobticket1" }));
      page.unmount();

      await act(async () => fake.emit(event, { ticket: "blobticket1" }));
      await waitFor(() => expect(useHistoryStore.getState().records).toMatchObject([{ direction: "sent", status, fileName: "report.pdf" }]));
      expect(useTransferStore.getState().viewState).toBe("SUCCESS");
      if (status === "completed") await waitFor(() => expect(nativeShare).toBeNull());

      renderPage();
      expect(await screen.findAllByText(shown)).not.toHaveLength(0);
      expect(screen.queryByText("Awaiting connection...")).toBeNull();
    } finally {
      release();
    }
  });
});
