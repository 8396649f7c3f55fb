/** The program's version; the release feed compares against the same text. */
export const APP_VERSION = "1.0.2";

/** How the version is shown: "v1.0.2". */
export const displayVersion = (version: string = APP_VERSION) => `v${version}`;
