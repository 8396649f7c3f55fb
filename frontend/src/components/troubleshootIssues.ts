export interface TroubleshootIssue {
  problem: string;
  solution: string;
  steps: string[];
}

export const PLATFORM_ISSUES: { label: string; issues: TroubleshootIssue[] } = {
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
      steps: ["Click the folder icon on the Receive tab", "Choose Downloads, Desktop, or Documents", "Avoid saving directly to C:\\ or Program Files"],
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
