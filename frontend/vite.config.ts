import { fileURLToPath, URL } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import { bootFrameScript } from "./src/lib/bootFrame";
import { counterLoaderScript, counterLoaderSettingsFrom } from "./src/lib/counterLoader";

// The page's two inline scripts: the one that switches on the main window's
// start frame, and the usage counter's loader. The shell's build lists their
// digests in the page's content security policy.
function inlineScripts(): Plugin {
  return {
    name: "quill-inline-scripts",
    transformIndexHtml: () => [
      { tag: "script", children: bootFrameScript(), injectTo: "head" },
      { tag: "script", children: counterLoaderScript(counterLoaderSettingsFrom(process.env)), injectTo: "head" },
    ],
  };
}

// Every window loads the same page from the shell's asset scheme, at paths such
// as "/tray" and "/dropzone", so assets are addressed from the root. The page's
// script (src/main.ts) is small and loads the interface's module after the main
// window's first paint; the interface's stylesheet comes with that module (it is
// in place before the module runs), so the frame that index.html styles inline
// and its inline script switches on is drawn without waiting for either.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), inlineScripts()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // The interface is one module of ~800 kB, loaded from memory by the shell.
    chunkSizeWarningLimit: 1000,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // The suite runs beside C++ builds and tests; a loaded machine must not fail
    // it. These limits only stop a test that hangs; CTest bounds the whole run.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
