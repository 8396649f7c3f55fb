import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { expect, it, vi } from "vitest";
import { Tab, TabRow } from "./tabs";

function Row({ onChange }: { onChange(value: string): void }) {
  const [value, setValue] = useState<"a" | "b" | "c">("a");
  return (
    <TabRow
      value={value}
      onValueChange={(next) => {
        onChange(next);
        setValue(next);
      }}
      label="Letters"
    >
      <Tab value="a">A</Tab>
      <Tab value="b">B</Tab>
      <Tab value="c">C</Tab>
    </TabRow>
  );
}

const selected = () => screen.getAllByRole("tab").map((tab) => tab.getAttribute("aria-selected") === "true");

it("selects a tab by pointer press or by click; the selected tab selects nothing again", () => {
  const onChange = vi.fn();
  render(<Row onChange={onChange} />);
  expect(screen.getByRole("tablist", { name: "Letters" })).toBeTruthy();
  expect(selected()).toEqual([true, false, false]);
  // A real click: the press selects, the click after it changes nothing more.
  fireEvent.mouseDown(screen.getByRole("tab", { name: "B" }), { button: 0 });
  fireEvent.click(screen.getByRole("tab", { name: "B" }));
  expect(selected()).toEqual([false, true, false]);
  // A click alone, as assistive technology may send it.
  fireEvent.click(screen.getByRole("tab", { name: "C" }));
  expect(selected()).toEqual([false, false, true]);
  const calls = onChange.mock.calls.length;
  fireEvent.click(screen.getByRole("tab", { name: "C" }));
  expect(onChange).toHaveBeenCalledTimes(calls);
  expect(new Set(onChange.mock.calls.flat())).toEqual(new Set(["b", "c"]));
});

it("moves along the row with the arrow keys, round from the first to the last, the focused tab selected", async () => {
  render(<Row onChange={() => {}} />);
  const [a, b, c] = screen.getAllByRole("tab");
  a!.focus();
  // The row moves the focus a task after the key.
  fireEvent.keyDown(a!, { key: "ArrowRight" });
  await waitFor(() => expect(document.activeElement).toBe(b));
  expect(selected()).toEqual([false, true, false]);
  fireEvent.keyDown(b!, { key: "ArrowLeft" });
  await waitFor(() => expect(document.activeElement).toBe(a));
  fireEvent.keyDown(a!, { key: "ArrowLeft" });
  await waitFor(() => expect(document.activeElement).toBe(c));
  expect(selected()).toEqual([false, false, true]);
});
