// Accent names are catalogue keys: the interface shows them translated.
export type AccentName = 'Blue' | 'Teal' | 'Amber' | 'Violet' | 'Graphite' | 'Pink' | 'Green' | 'Red' | 'Cyan' | 'Indigo' | 'Lime';

export interface Accent {
  id: string;
  name: AccentName;
  light: string;
  dark: string;
}

export const ACCENTS: readonly Accent[] = [
  { id: 'blue', name: 'Blue', light: '#2F5FD6', dark: '#8FB0FF' },
  { id: 'teal', name: 'Teal', light: '#0E7C86', dark: '#6FD0D8' },
  { id: 'amber', name: 'Amber', light: '#B4530A', dark: '#F0B27A' },
  { id: 'violet', name: 'Violet', light: '#7A3FB8', dark: '#C3A6F5' },
  { id: 'graphite', name: 'Graphite', light: '#111214', dark: '#F2F3F5' },
  { id: 'pink', name: 'Pink', light: '#B0185A', dark: '#FF8CC0' },
  { id: 'green', name: 'Green', light: '#1B7039', dark: '#7FD69B' },
  { id: 'red', name: 'Red', light: '#B42318', dark: '#FF9A90' },
  { id: 'cyan', name: 'Cyan', light: '#076A8A', dark: '#6FD3F2' },
  { id: 'indigo', name: 'Indigo', light: '#4338CA', dark: '#A9A6FF' },
  { id: 'lime', name: 'Lime', light: '#4A6B0F', dark: '#B8E86A' },
];

export const accentById = (id: string | null | undefined) => ACCENTS.find((a) => a.id === id) ?? null;
