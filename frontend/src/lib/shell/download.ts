import { listenEvent } from "../bridge";

// A file the page offers as a download (a link with a download name). The
// shell writes it into the Downloads folder, under a free name, and tells the
// window when it is written or why nothing was saved; until then nothing is
// known to be saved.

export const DOWNLOAD_SAVED_EVENT = "quill://download-saved";
export const DOWNLOAD_FAILED_EVENT = "quill://download-failed";

interface DownloadOutcome {
  name: string;
  path?: string;
  error?: string;
}

/** Offers `href` (a data or blob address of this page) as the download `name`; answers the path written, or rejects with why not. */
export function saveDownload(href: string, name: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const stops: (() => void)[] = [];
    const end = (outcome: DownloadOutcome) => {
      if (outcome.name !== name) return;
      stops.forEach((stop) => stop());
      if (outcome.path !== undefined) resolve(outcome.path);
      else reject(new Error(outcome.error ?? "not saved"));
    };
    stops.push(listenEvent<DownloadOutcome>(DOWNLOAD_SAVED_EVENT, end), listenEvent<DownloadOutcome>(DOWNLOAD_FAILED_EVENT, end));
    const link = document.createElement("a");
    link.href = href;
    link.download = name;
    link.click();
  });
}
