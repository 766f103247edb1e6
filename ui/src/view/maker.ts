// The maker's addresses that the application menu opens. Kept in one place so that the shell's
// compiled-in configuration can take them over.
export const MAKER = {
  site: 'https://quillmarch.app',
  changeLog: 'https://quillmarch.app/changelog',
  community: 'https://quillmarch.app/community',
  support: 'support@quillmarch.app',
};
