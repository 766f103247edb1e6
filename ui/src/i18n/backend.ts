import { language } from './language';
import { lookup } from './translate';

// Texts the back end writes that the interface shows through the catalogue: each is a key, and a
// test checks that each still stands in the source file named beside it. Texts the back end builds
// with a name or number inside stay in English.
export const BACKEND_TEXTS = [
  {
    source: 'core/hygiene.cpp',
    texts: ['Primary', 'Updates', 'Promotions', 'Promos', 'Notifications'],
  },
  {
    source: 'mime/safety.cpp',
    texts: [
      "It's a program, installer or script. Programs sent by email are a common way to spread malware, so Quillmarch doesn't download or open them. If you expected it, ask the sender to share it another way.",
      "It's a web page. Opened in a browser, it can load things from the internet and ask for passwords as if it were a real site.",
      "It's an Office document with macros, which can run code. Leave macros off unless you trust the sender.",
      "It's a disk image, which can hold apps. Your computer checks any app in it when it's opened.",
      "It's an archive Quillmarch can't look inside, so it can't check what's in it.",
      "It's a shortcut that opens a web address.",
      "It's an archive Quillmarch couldn't look inside, so it can't check what's in it.",
      "It's a password-protected archive, so Quillmarch can't check what's inside. Malware is often sent this way.",
      "It's an archive with another archive inside, which Quillmarch doesn't open to check.",
    ],
  },
  {
    source: 'api/message/images.hpp',
    texts: ["Quillmarch doesn't load pictures from this computer or its local network.", "Not a picture's address."],
  },
  {
    source: 'api/message/images.cpp',
    texts: ["That address isn't a picture.", 'The picture is too large.', "The server didn't answer in time."],
  },
  {
    source: 'api/view_pictures.cpp',
    texts: ['This message has too many pictures to load.', "This message's pictures are too large to load."],
  },
  {
    source: 'store/db/mail_template.cpp',
    texts: [
      'Got it, will reply soon',
      "Thanks for your message. I'll look into it and get back to you by [day].",
      'Meeting follow-up',
      'Follow-up: [meeting]',
      'Thanks for your time today. A quick summary:',
      '• [What we agreed]',
      '• [Who does what, by when]',
      'Let me know if I missed anything.',
      'Away from email',
      'Away until [date]',
      "I'm away until [date], with little access to email. For anything urgent, please write to [name] at [address].",
      'Introduction',
      'Introduction: [name] and [name]',
      "I'd like to introduce you to [name], who [why they should talk]. I'll let you two take it from here.",
      'Gentle reminder',
      'Just checking in on my message below. Could you let me know by [day]?',
    ],
  },
] as const;

// The lookup for a text the back end wrote: translated when it is one of the texts above (or any
// other key), shown as written otherwise. The text is not formatted: a "%" in a file name the back
// end quotes stays as it is.
export function backendText(text: string): string {
  return lookup(language.state, text, []);
}
