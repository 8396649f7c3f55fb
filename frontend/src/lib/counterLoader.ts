// An inline script of the page: it adds the usage counter's script, but only
// inside the application's own webview (where the shell's message channel
// exists), only when a counter host is configured, and only with an integrity
// digest, so the webview runs the counter only when it is exactly the expected
// script. The build writes it into the page and lists its digest in the
// content security policy; with no host configured it does nothing.

export interface CounterLoaderSettings {
  host: string;
  integrity: string;
  endpoint: string;
  /** Data attribute (without "data-") through which the counter takes its endpoint. */
  endpointAttribute: string;
}

export function counterLoaderScript(settings: CounterLoaderSettings): string {
  // "<" is escaped so that no setting can end the script element early.
  const literal = JSON.stringify(settings).replace(/</g, "\\u003c");
  return (
    `(function(s){var w=window.webkit;` +
    `if(!s.host||!s.integrity||!(w&&w.messageHandlers&&w.messageHandlers.quill))return;` +
    `var e=document.createElement("script");e.src="https://"+s.host+"/count.js";e.async=true;` +
    `e.integrity=s.integrity;e.crossOrigin="anonymous";` +
    `e.setAttribute("data-"+s.endpointAttribute,s.endpoint);document.head.appendChild(e);})(${literal});`
  );
}

export function counterLoaderSettingsFrom(env: Record<string, string | undefined>): CounterLoaderSettings {
  const host = env.VITE_USAGE_COUNTER_HOST ?? "";
  return {
    host,
    integrity: env.VITE_USAGE_COUNTER_INTEGRITY ?? "",
    endpoint: env.VITE_USAGE_COUNTER_ENDPOINT || (host ? `https://${host}/count` : ""),
    endpointAttribute: env.VITE_USAGE_COUNTER_ENDPOINT_ATTRIBUTE || "endpoint",
  };
}
