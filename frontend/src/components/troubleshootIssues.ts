export interface TroubleshootIssue {
  problem: string;
  solution: string;
  steps: string[];
}

export interface PlatformSection {
  label: string;
  issues: TroubleshootIssue[];
}

export const WINDOWS_ISSUES: PlatformSection = {
  label: "Windows",
  issues: [
    {
      problem: "Transfer is stuck at 0% or never starts",
      solution: "Windows Firewall may be blocking the incoming connection from QuillFerry.",
      steps: [
        "Open Windows Security → Firewall & network protection",
        'Click "Allow an app through firewall"',
        "Find QuillFerry and enable both Private and Public checkboxes",
        'If it is not listed, click "Allow another app" and browse to the QuillFerry executable',
      ],
    },
    {
      problem: 'Transfer fails with "Permission denied"',
      solution: "The save folder may require admin rights. Choose a folder inside your user directory.",
      steps: [
        "QuillFerry saves what you receive into your Downloads folder",
        "Make sure that folder is inside your user folder, not directly on C:\\ or in Program Files",
        "Check that you can create files in it, then try again",
      ],
    },
    {
      problem: 'Cannot connect — "Connection failed" error',
      solution: "Both devices must be on the same local network. Check that neither device uses a VPN.",
      steps: [
        "Ensure both devices are on the same Wi-Fi or wired network",
        "Disable any VPN or proxy on both devices",
        "Try disabling and re-enabling Wi-Fi on the sending device",
      ],
    },
  ],
};

export const LINUX_ISSUES: PlatformSection = {
  label: "Linux",
  issues: [
    {
      problem: "Transfer is stuck at 0% or never starts",
      solution: "A firewall on this computer may be blocking the incoming connection from QuillFerry.",
      steps: [
        "Check whether a firewall is active, for example with: sudo ufw status",
        "Allow incoming UDP connections for QuillFerry on your home network",
        "Ask the sender to share again and try the new code",
      ],
    },
    {
      problem: 'Transfer fails with "Permission denied"',
      solution: "QuillFerry saves what you receive into your Downloads folder and must be allowed to write there.",
      steps: [
        "Check that your Downloads folder exists and belongs to you",
        "Check that its disk is not full and not mounted read-only",
        "Try again",
      ],
    },
    {
      problem: "The sender cannot be reached",
      solution: "Both devices must be online and able to reach each other. Check that neither device uses a VPN.",
      steps: [
        "Ensure both devices are on the same Wi-Fi or wired network, or both online",
        "Disable any VPN or proxy on both devices",
        "Ask the sender to check that they are still sharing",
      ],
    },
  ],
};

/** The section of the system the program runs on. */
export function platformIssues(isWindows: boolean): PlatformSection {
  return isWindows ? WINDOWS_ISSUES : LINUX_ISSUES;
}

export const GENERAL_ISSUES: TroubleshootIssue[] = [
  {
    problem: "Transfer code is invalid or expired",
    solution: "Transfer codes expire once used or when the sender closes their app.",
    steps: [
      "Ask the sender to generate a new transfer code",
      "Make sure you copy the full code without extra spaces",
      "Paste it fresh — do not reuse old codes",
    ],
  },
  {
    problem: "Transfer is very slow",
    solution: "Speed depends entirely on your local network — QuillFerry transfers directly between devices.",
    steps: [
      "Move both devices closer to the Wi-Fi router",
      "Avoid transferring over mobile hotspot for large files",
      "Close other apps using the network on both devices",
    ],
  },
];
