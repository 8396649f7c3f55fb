/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Host of the usage counter; empty (the default) turns counting off. */
  readonly VITE_USAGE_COUNTER_HOST?: string;
  readonly VITE_USAGE_COUNTER_ENDPOINT?: string;
  readonly VITE_USAGE_COUNTER_INTEGRITY?: string;
  readonly VITE_USAGE_COUNTER_GLOBAL?: string;
  readonly VITE_USAGE_COUNTER_ENDPOINT_ATTRIBUTE?: string;
  /** Origin of the product's web site (links in the sidebar and settings); empty hides them. */
  readonly VITE_WEB_APP_BASE?: string;
  /** Address the sidebar's connectivity probe asks; empty turns the probe off. */
  readonly VITE_CONNECTIVITY_PROBE_URL?: string;
  /** Origin of the cloud service (https; http only on loopback); empty: cloud features off. */
  readonly VITE_CLOUD_API_BASE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
