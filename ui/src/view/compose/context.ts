import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { ComposeController, ComposeState } from '../../compose/controller';
import type { IntelController } from '../../intel/controller';

export interface ComposeView {
  controller: ComposeController;
  state: ComposeState;
  intel: IntelController;
}

export const ComposeContext = createContext<ComposeView | null>(null);

export function useCompose(): ComposeView {
  const value = useContext(ComposeContext);
  if (!value) throw new Error('useCompose outside ComposeContext');
  return value;
}
