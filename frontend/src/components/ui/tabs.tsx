import * as TabsPrimitive from "@radix-ui/react-tabs";
import { createContext, useContext, type ComponentProps, type ReactNode } from "react";

const Selection = createContext<{ value: string; select(value: string): void }>({ value: "", select: () => {} });

export interface TabRowProps<T extends string> {
  value: T;
  onValueChange(value: NoInfer<T>): void;
  /** Classes of the row of tabs itself. */
  className?: string;
  /** The row's accessible name, where the page has more than one row of tabs. */
  label?: string;
  children: ReactNode;
}

/**
 * A row of tabs over a value the caller keeps (arrow keys move between the
 * tabs, the focused one is selected); the panels stay the caller's.
 */
export function TabRow<T extends string>({ value, onValueChange, className, label, children }: TabRowProps<T>) {
  const select = (next: string) => onValueChange(next as T);
  return (
    <Selection.Provider value={{ value, select }}>
      <TabsPrimitive.Root value={value} onValueChange={select}>
        <TabsPrimitive.List aria-label={label} className={className}>
          {children}
        </TabsPrimitive.List>
      </TabsPrimitive.Root>
    </Selection.Provider>
  );
}

/**
 * One tab of a TabRow. A click selects it too: assistive technology may send a
 * click without the pointer press the primitive listens for.
 */
export function Tab({ value, onClick, ...props }: ComponentProps<typeof TabsPrimitive.Trigger>) {
  const selection = useContext(Selection);
  return (
    <TabsPrimitive.Trigger
      value={value}
      onClick={(event) => {
        onClick?.(event);
        if (selection.value !== value) selection.select(value);
      }}
      {...props}
    />
  );
}
