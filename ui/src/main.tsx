import { render } from 'preact';
import { createBridge } from './bridge/backend';
import { chooseBackend, openTransport } from './bridge/choose';
import { PrefsStore } from './bridge/prefs';
import { installBrowserKeyFilter } from './keyboard/filter';
import { applyLanguage, systemLanguages, t } from './i18n/language';
import { LookStore } from './appearance/looks';
import { App } from './view/App';
import './styles/app.css';

// Marks for the start-up benchmark (bench/startup.mjs).
const mark = (name: string) => performance.mark?.(name);

async function start() {
  mark('qm-start');
  installBrowserKeyFilter(window);
  const root = document.getElementById('root')!;
  const choice = chooseBackend(window, location.hash);
  const transport = await openTransport(choice, window);
  if (!transport) {
    render(
      <main class="no-backend">
        <h1>Quillmarch</h1>
        <p>{t("Open Quillmarch from the app, or from the dev server's address.")}</p>
      </main>,
      root,
    );
    return;
  }
  mark('qm-backend');
  const bridge = createBridge(transport);
  const prefsStore = new PrefsStore();
  const coarsePointerOnly = typeof matchMedia === 'function' && matchMedia('(any-pointer: coarse)').matches && !matchMedia('(any-pointer: fine)').matches;
  let storage: Storage | null = null;
  try {
    storage = localStorage;
  } catch {
    storage = null;
  }
  const looks = new LookStore(storage, { coarsePointerOnly, legacy: prefsStore.get().appearance });
  await applyLanguage(prefsStore.get().language, systemLanguages()).catch(() => {});
  // When the choice is "system", the system's language change applies it again.
  addEventListener('languagechange', () => {
    if (prefsStore.get().language === 'system') void applyLanguage('system', systemLanguages());
  });
  mark('qm-language');
  // The first-run look picker: always in the app, in the simulated back end only when asked for.
  const lookPicker = choice.kind !== 'mock' || choice.params.has('firstrun');
  render(<App services={{ bridge, prefsStore, looks, lookPicker }} />, root);
  mark('qm-rendered');
}

void start();
