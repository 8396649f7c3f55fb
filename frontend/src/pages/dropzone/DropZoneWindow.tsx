export function DropZoneWindow() {
  return <h1 className="p-2 text-sm font-semibold">DropZone</h1>;
}
