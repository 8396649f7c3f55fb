export function SettingsPage() {
  return <p className="p-6 text-sm">Settings</p>;
}
