import { nextQueuedItem, QUEUE_ADVANCE_DELAY_MS, queueReaction } from "../lib/sendQueue";
import type { SenderController } from "./sender";
import { useSendQueueStore } from "../stores/sendQueue";
import { useTransferStore } from "../stores/transfer";

type QueueSender = Pick<SenderController, "handleFileSelect" | "startSharing">;

/**
 * Moves the queue along with the sender while the Send page is mounted: settles
 * the active item whenever its share ends, and starts the next queued item a
 * moment after the user has left the completion screen of a delivered share,
 * provided the idle screen is still empty (a new selection always wins).
 */
export function attachQueueRunner(sender: QueueSender, password: () => string): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;

  const startNext = async () => {
    timer = null;
    const state = useTransferStore.getState();
    if (state.viewState !== "IDLE" || state.isLoading || state.selectedPath !== null || state.selectedPaths.length > 0) return;
    const queue = useSendQueueStore.getState();
    const item = nextQueuedItem(queue.items);
    if (!item) return;
    queue.activate(item.id);
    await sender.handleFileSelect(item.path);
    const started = await sender.startSharing(password() || undefined);
    if (!started) useSendQueueStore.getState().settleActive("start-failed");
  };

  const unsubscribe = useTransferStore.subscribe((state, previous) => {
    const reaction = queueReaction(previous, state);
    if (reaction.settle) useSendQueueStore.getState().settleActive(reaction.settle);
    if (reaction.advance) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => void startNext(), QUEUE_ADVANCE_DELAY_MS);
    }
  });

  return () => {
    unsubscribe();
    if (timer !== null) clearTimeout(timer);
  };
}
