import { fileURLToPath, URL } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import { counterLoaderScript, counterLoaderSettingsFrom } from "./src/lib/counterLoader";

// The usage counter's loader goes into the page as its one inline script; the
// shell's build lists its digest in the page's content security policy.
function counterLoader(): Plugin {
  return {
    name: "quill-counter-loader",
    transformIndexHtml: () => [
      { tag: "script", children: counterLoaderScript(counterLoaderSettingsFrom(process.env)), injectTo: "head" },
    ],
  };
}

// Every window loads the same page from the shell's asset scheme, at paths such
// as "/tray" and "/dropzone", so assets are addressed from the root. The page's
// script (src/main.ts) is small and loads the interface's module after the main
// window's first paint; the interface's stylesheet comes with that module (it is
// in place before the module runs), so the frame that index.html styles inline
// is drawn without waiting for it.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), counterLoader()],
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
