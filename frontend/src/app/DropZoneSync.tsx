import { useEffect, useState } from "react";
import { currentWindow } from "../lib/shell/window";
import { useAppSettingStore } from "../stores/settings";
import { applyShellSwitch } from "../stores/shellSwitches";

/** The main window shows or hides the floating drop zone as the setting says; a refusal puts the setting back. */
export function useDropZoneSync(): void {
  const enableDropZone = useAppSettingStore((state) => state.enableDropZone);
  const [isMain, setIsMain] = useState(false);

  useEffect(() => {
    let alive = true;
    currentWindow
      .label()
      .then((label) => {
        if (alive) setIsMain(label === "main");
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    if (!isMain) return;
    void applyShellSwitch("dropZone", enableDropZone);
  }, [isMain, enableDropZone]);
}

/** Render-free: placed once inside the providers of every window. */
export function DropZoneSync() {
  useDropZoneSync();
  return null;
}
