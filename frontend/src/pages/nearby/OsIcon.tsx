import { Laptop, Monitor, Smartphone } from "lucide-react";
import { osIconKind } from "../../lib/nearby/text";

const ICONS = { phone: Smartphone, monitor: Monitor, laptop: Laptop } as const;

export function OsIcon({ os, className }: { os: string; className?: string }) {
  const Icon = ICONS[osIconKind(os)];
  return <Icon className={className} aria-hidden />;
}
