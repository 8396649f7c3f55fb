// What pages inside the main window's frame use of it.
export { AppLayout } from "./AppLayout";
export { useLayoutContext, type LayoutContext } from "./layoutContext";
export type { FlowScreen, SectionId } from "./layoutRules";
export { SectionPlaceholder } from "./SectionPlaceholder";
