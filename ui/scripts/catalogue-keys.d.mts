export const UI_ROOT: string;
export function collectCatalogueKeys(root?: string): { keys: string[]; where: Map<string, string>; problems: string[] };
