export function TrayPopup() {
  return <h1 className="p-4 text-lg font-semibold">Quill Tray</h1>;
}
