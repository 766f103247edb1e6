// Wording that names the desktop. The texts are written for Windows ("this PC", "the notification
// area"); on every other desktop each one is replaced by its own text before the catalogue lookup,
// so both are catalogue keys and a translation can word each for its desktop.
export const OTHER_DESKTOP: Readonly<Record<string, string>> = {
  'These are the matches in mail on this PC.': 'These are the matches in mail on this computer.',
  'On this PC': 'On this computer',
  'Choose your mail service. This PC connects to it directly, with no server of ours in between.':
    'Choose your mail service. This computer connects to it directly, with no server of ours in between.',
  'What it reads can leave this PC.': 'What it reads can leave this computer.',
  'Your mail on this PC stays. The new sign-in is saved once Microsoft accepts it.':
    'Your mail on this computer stays. The new sign-in is saved once Microsoft accepts it.',
  'In the print dialog, choose Save as PDF or Microsoft Print to PDF as the printer.':
    'In the print dialog, choose Print to File as the printer and PDF as its format.',
  'Quillmarch is still running in the notification area. Quit from its menu, or with Ctrl+Q.':
    'Quillmarch is still running in the system tray. Quit from its menu, or with Ctrl+Q.',
  'Follows Windows when set to System': 'Follows your system when set to System',
  'Starts Quillmarch in the notification area when you sign in to Windows.':
    'Starts Quillmarch in the system tray when you sign in to your computer.',
  'Closing the window leaves Quillmarch in the notification area, so mail keeps syncing and notifying. Quit from its menu, or with Ctrl+Q.':
    'Closing the window leaves Quillmarch in the system tray, so mail keeps syncing and notifying. Quit from its menu, or with Ctrl+Q.',
  'Another app opens mail links. Make Default takes you to Windows Settings to choose Quillmarch.':
    "Another app opens mail links. Make Default takes you to your system's settings to choose Quillmarch.",
  'Choose Quillmarch for Email in Windows Settings, which just opened.':
    "Choose Quillmarch for Email in your system's settings, which just opened.",
  'The last seven days, counted once per message as you open it. The counts stay on this PC. Tracking pictures and link parameters are always taken out.':
    'The last seven days, counted once per message as you open it. The counts stay on this computer. Tracking pictures and link parameters are always taken out.',
  'What left this PC': 'What left this computer',
  'Counts only, kept on this PC: no message text, subjects or addresses.':
    'Counts only, kept on this computer: no message text, subjects or addresses.',
};

let windows = true;

// The platform the shell reported ("windows", "linux", ...). Until it is known the Windows texts stand.
export function setWordingPlatform(platform: string): void {
  windows = platform === 'windows';
}

// The key to look up for a text written for Windows.
export function platformKey(text: string): string {
  return windows ? text : (OTHER_DESKTOP[text] ?? text);
}
