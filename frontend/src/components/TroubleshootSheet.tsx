import { ChevronDown, ChevronUp, CircleQuestionMark, Monitor } from "lucide-react";
import { useState } from "react";
import { Sheet, SheetContent, SheetDescription, SheetHeader, SheetPanel, SheetTitle, SheetTrigger } from "./ui/sheet";
import { getPlatform } from "../lib/platform";
import { GENERAL_ISSUES, platformIssues, type TroubleshootIssue } from "./troubleshootIssues";

function IssueCard({ issue }: { issue: TroubleshootIssue }) {
  const [open, setOpen] = useState(false);
  const Chevron = open ? ChevronUp : ChevronDown;
  return (
    <div className="rounded-xl border border-[var(--border-subtle)] bg-[var(--surface-1)]">
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)} className="flex w-full cursor-pointer items-start gap-2 p-3 text-left">
        <span className="min-w-0 flex-1">
          <span className="block text-[13px] font-semibold text-[var(--text-primary)]">{issue.problem}</span>
          <span className="mt-0.5 block text-[12px] text-[var(--text-muted)]">{issue.solution}</span>
        </span>
        <Chevron className="mt-0.5 size-4 shrink-0 text-[var(--text-muted)]" />
      </button>
      {open && (
        <div className="quill-fade-in border-t border-[var(--border-subtle)] px-3 pt-2 pb-3">
          <div className="mb-1.5 text-[11px] font-semibold tracking-wider text-[var(--text-muted)] uppercase">Steps</div>
          <ol className="flex flex-col gap-1.5">
            {issue.steps.map((step, index) => (
              <li key={step} className="flex items-start gap-2">
                <span className="flex size-5 shrink-0 items-center justify-center rounded-full bg-[rgba(91,80,240,0.15)] text-[10px] font-semibold text-[var(--nav-active-color)]">
                  {index + 1}
                </span>
                <span className="text-[12px] leading-5 text-[var(--text-secondary)]">{step}</span>
              </li>
            ))}
          </ol>
        </div>
      )}
    </div>
  );
}

function SheetBody() {
  const [platformOpen, setPlatformOpen] = useState(true);
  const section = platformIssues(getPlatform().isWindows);
  const Chevron = platformOpen ? ChevronUp : ChevronDown;
  return (
    <div className="flex flex-col gap-3">
      <button
        type="button"
        aria-expanded={platformOpen}
        onClick={() => setPlatformOpen(!platformOpen)}
        className="flex cursor-pointer items-center gap-2 text-[11px] font-semibold tracking-wider text-[var(--text-muted)] uppercase"
      >
        <Monitor className="size-3.5" />
        <span className="flex-1 text-left">{section.label}</span>
        <Chevron className="size-4" />
      </button>
      {platformOpen && section.issues.map((issue) => <IssueCard key={issue.problem} issue={issue} />)}
      <hr className="border-[var(--border-subtle)]" />
      <div className="text-[11px] font-semibold tracking-wider text-[var(--text-muted)] uppercase">General</div>
      {GENERAL_ISSUES.map((issue) => (
        <IssueCard key={issue.problem} issue={issue} />
      ))}
    </div>
  );
}

/** Common transfer problems with their fixes, behind a small "Troubleshoot" button. */
export function TroubleshootSheet() {
  return (
    <Sheet>
      <SheetTrigger asChild>
        <button
          type="button"
          className="flex cursor-pointer items-center gap-1.5 rounded-full border border-[rgba(91,80,240,0.22)] bg-[rgba(91,80,240,0.10)] px-2.5 py-1 text-[11px] font-medium text-[var(--nav-active-color)]"
        >
          <CircleQuestionMark className="size-3.5" />
          Troubleshoot
        </button>
      </SheetTrigger>
      <SheetContent
        side="right"
        className="bg-[var(--workspace-bg)] text-[var(--text-primary)]"
        // Focus the panel itself, so no section header opens with a focus ring.
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          (event.currentTarget as HTMLElement).focus();
        }}
      >
        <SheetHeader>
          <SheetTitle>Troubleshoot</SheetTitle>
          <SheetDescription className="text-[12px]">Common transfer issues and how to fix them. Tap any problem to see steps.</SheetDescription>
        </SheetHeader>
        {/* The body mounts with the sheet, so every opening starts with sections open and issues closed. */}
        <SheetPanel>
          <SheetBody />
        </SheetPanel>
      </SheetContent>
    </Sheet>
  );
}
