import { File, Folder, FolderOpen, Loader2, Upload, X } from "lucide-react";
import { useEffect } from "react";
import { Button } from "../../components/ui/button";
import { baseName, cn } from "../../lib/format";
import { MessageDialog } from "./MessageDialog";
import { useFileSelection } from "./useFileSelection";

export interface FilePickerProps {
  onFileSelect: (path: string, kind?: "file" | "directory") => unknown;
  onMultiSelect: (paths: string[]) => unknown;
  selectedPath: string | null;
  selectedPaths?: string[];
  isLoading: boolean;
  onClearSelection: () => void;
  onRemovePath: (path: string) => void;
}

const CORNERS = ["top-2 left-2 border-t-2 border-l-2", "top-2 right-2 border-t-2 border-r-2", "bottom-2 left-2 border-b-2 border-l-2", "bottom-2 right-2 border-b-2 border-r-2"];

/** The drop area of the idle Send screen and the summary of what is selected. */
export function FilePicker({ onFileSelect, onMultiSelect, selectedPath, selectedPaths = [], isLoading, onClearSelection, onRemovePath }: FilePickerProps) {
  const { isDragActive, pathType, alertDialog, browseFile, browseFolder, checkPathType, closeAlert } = useFileSelection(onFileSelect, onMultiSelect);

  useEffect(() => {
    if (selectedPath) void checkPathType(selectedPath);
  }, [selectedPath, checkPathType]);

  const nothing = !selectedPath;
  const many = !!selectedPath && selectedPaths.length > 1;

  let content;
  if (isLoading) {
    content = (
      <div key="loading" className="quill-fade-in flex flex-col items-center gap-3 text-sm text-[var(--text-secondary)]">
        <Loader2 className="size-7 animate-spin text-[var(--app-primary)]" />
        Initializing secure transfer...
      </div>
    );
  } else if (many) {
    content = (
      <div key="many" className="quill-fade-in flex w-full flex-col gap-2 self-stretch">
        <div className="flex items-center justify-between gap-2">
          <div className="flex items-center gap-2 text-sm font-medium text-[var(--text-primary)]">
            <File className="size-4 text-[var(--app-primary)]" />
            {selectedPaths.length} files selected
          </div>
          <Button variant="ghost" size="xs" onClick={onClearSelection}>
            Clear all
          </Button>
        </div>
        <ul className="max-h-[110px] overflow-y-auto rounded-lg bg-[var(--surface-1)]">
          {selectedPaths.map((path) => (
            <li key={path} className="group flex items-center gap-2 px-3 py-1.5 text-xs text-[var(--text-secondary)]">
              <span className="min-w-0 flex-1 truncate" title={path}>
                {baseName(path)}
              </span>
              <button
                type="button"
                aria-label={`Remove ${baseName(path)}`}
                className="cursor-pointer rounded p-0.5 text-[var(--text-muted)] opacity-0 group-hover:opacity-100 hover:text-[var(--app-destructive)] focus-visible:opacity-100"
                onClick={() => onRemovePath(path)}
              >
                <X className="size-3.5" />
              </button>
            </li>
          ))}
        </ul>
      </div>
    );
  } else if (selectedPath) {
    const folder = pathType === "directory";
    const Icon = folder ? Folder : File;
    content = (
      <div key="one" className="quill-fade-in flex w-full items-center gap-3">
        <div className="flex size-11 shrink-0 items-center justify-center rounded-xl bg-[var(--nav-active-bg)]">
          <Icon className="size-5 text-[var(--app-primary)]" data-testid={folder ? "picked-folder" : "picked-file"} />
        </div>
        <div className="min-w-0 flex-1 text-left">
          <div className="truncate text-sm font-medium text-[var(--text-primary)]" title={selectedPath}>
            {baseName(selectedPath)}
          </div>
          <div className="text-xs text-[var(--text-muted)]">{folder ? "Folder" : "File"} · Ready to transfer</div>
        </div>
        <Button variant="ghost" size="icon-sm" aria-label="Remove selection" onClick={onClearSelection}>
          <X className="size-4" />
        </Button>
      </div>
    );
  } else {
    content = (
      <div key="empty" className="quill-fade-in flex flex-col items-center gap-2 text-center">
        <div className="flex size-12 items-center justify-center rounded-2xl bg-[var(--nav-active-bg)]">
          <Upload className="size-5 text-[var(--app-primary)]" />
        </div>
        <div className="text-sm font-medium text-[var(--text-primary)]">{isDragActive ? "Release to add" : "Drop files or folders here"}</div>
        <div className="text-xs text-[var(--text-muted)]">or click to browse</div>
      </div>
    );
  }

  const clickable = nothing && !isLoading;
  return (
    <div className="flex flex-col gap-3">
      <div
        role={clickable ? "button" : undefined}
        tabIndex={clickable ? 0 : undefined}
        onClick={clickable ? () => void browseFile() : undefined}
        onKeyDown={clickable ? (event) => (event.key === "Enter" || event.key === " ") && void browseFile() : undefined}
        data-drag-active={isDragActive}
        className={cn(
          "relative flex items-center justify-center rounded-2xl border-2 border-dashed px-5 py-4 transition-colors",
          nothing ? "min-h-[148px]" : "min-h-[120px]",
          clickable && "cursor-pointer hover:bg-[var(--surface-1)]",
          isDragActive ? "border-[#5B50F0] bg-[#5B50F0]/10 shadow-[0_0_24px_var(--app-primary-glow)]" : "border-[var(--border-subtle)] bg-[var(--surface-1)]/50",
        )}
      >
        {isDragActive && CORNERS.map((corner) => <span key={corner} aria-hidden className={cn("absolute size-4 border-[#5B50F0]", corner)} />)}
        {content}
      </div>
      {nothing && !isLoading && (
        <div className="grid grid-cols-2 gap-2">
          <Button variant="outline" onClick={() => void browseFile()}>
            <File className="size-4" /> Browse File
          </Button>
          <Button variant="outline" onClick={() => void browseFolder()}>
            <FolderOpen className="size-4" /> Browse Folder
          </Button>
        </div>
      )}
      <MessageDialog dialog={alertDialog} onClose={closeAlert} />
    </div>
  );
}
