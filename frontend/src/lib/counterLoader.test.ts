import { afterEach, describe, expect, it } from "vitest";
import { counterLoaderScript, counterLoaderSettingsFrom } from "./counterLoader";

const shellWindow = window as unknown as { webkit?: unknown };
const inTheWebview = () => {
  shellWindow.webkit = { messageHandlers: { quill: { postMessage: () => undefined } } };
};

function run(script: string): HTMLScriptElement | null {
  new Function(script)();
  return document.head.querySelector('script[src*="count.js"]');
}

describe("counterLoaderScript", () => {
  afterEach(() => {
    document.head.innerHTML = "";
    delete shellWindow.webkit;
  });

  const configured = counterLoaderSettingsFrom({
    VITE_USAGE_COUNTER_HOST: "stats.example.org",
    VITE_USAGE_COUNTER_INTEGRITY: "sha384-abc",
  });

  it("adds the counter with its integrity inside the application's webview", () => {
    inTheWebview();
    const added = run(counterLoaderScript(configured));
    expect(added?.src).toBe("https://stats.example.org/count.js");
    expect(added?.integrity).toBe("sha384-abc");
    expect(added?.crossOrigin).toBe("anonymous");
    expect(added?.async).toBe(true);
    expect(added?.getAttribute("data-endpoint")).toBe("https://stats.example.org/count");
  });

  it.each([
    ["outside the webview", configured, false],
    ["without a host", { ...configured, host: "" }, true],
    ["without an integrity digest", { ...configured, integrity: "" }, true],
  ])("does nothing %s", (_case, settings, inside) => {
    if (inside) inTheWebview();
    expect(run(counterLoaderScript(settings))).toBeNull();
  });

  it("keeps a setting from closing the script element", () => {
    const script = counterLoaderScript({ ...configured, endpoint: "</script><script>alert(1)</script>" });
    expect(script).not.toContain("</script>");
  });
});
