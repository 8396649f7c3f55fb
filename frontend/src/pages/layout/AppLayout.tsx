import { Link, Outlet } from "react-router";

// Stand-in frame of the main window until its sidebar and header exist.
export function AppLayout() {
  return (
    <div className="flex min-h-screen bg-[var(--body-bg)] text-[var(--text-primary)]">
      <nav className="flex w-48 flex-col gap-2 bg-[var(--sidebar-bg)] p-4 text-sm">
        <Link to="/">Transfer</Link>
        <Link to="/settings">Settings</Link>
      </nav>
      <main className="flex-1 bg-[var(--workspace-bg)] p-6">
        <Outlet />
      </main>
    </div>
  );
}
