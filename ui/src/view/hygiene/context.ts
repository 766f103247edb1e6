import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { HygieneController, HygieneLists } from '../../hygiene/controller';

export interface HygieneView {
  controller: HygieneController;
  lists: HygieneLists;
}

export const HygieneContext = createContext<HygieneView | null>(null);

export function useHygiene(): HygieneView {
  const value = useContext(HygieneContext);
  if (!value) throw new Error('useHygiene outside HygieneContext');
  return value;
}
