import { invokeCommand, windowLabel, type PluginCommandOf } from "../bridge";

// Operations on the window this page runs in; the shell knows which one it is.

const op = (name: PluginCommandOf<"window">) => async (): Promise<void> => {
  await invokeCommand(`plugin:window|${name}`);
};

export const currentWindow = {
  label: windowLabel,
  show: op("show"),
  hide: op("hide"),
  unminimize: op("unminimize"),
  minimize: op("minimize"),
  setFocus: op("set_focus"),
  close: op("close"),
  startDragging: op("start_dragging"),
  /** Inner size in logical pixels. */
  async setSize(width: number, height: number): Promise<void> {
    await invokeCommand("plugin:window|set_size", { width, height });
  },
  async setResizable(value: boolean): Promise<void> {
    await invokeCommand("plugin:window|set_resizable", { value });
  },
  /** Position in physical pixels. */
  async setPosition(x: number, y: number): Promise<void> {
    await invokeCommand("plugin:window|set_position", { x, y });
  },
  isVisible: () => invokeCommand<boolean>("plugin:window|is_visible"),
};
