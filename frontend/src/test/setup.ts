import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// The suite runs beside C++ builds and tests, and some screens talk to a local
// stand-in service: waiting for what a screen shows gets more than a second.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
});
