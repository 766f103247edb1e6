import { useEffect, useState } from 'preact/hooks';
import { LINK_EVENT } from '../bridge/pageHooks';

// Where the link under the pointer goes, at the window's foot while the pointer rests on it, as a
// browser shows it: a message's link can read one address and lead to another.
export function LinkTarget() {
  const [address, setAddress] = useState('');
  useEffect(() => {
    const on = (event: Event) => setAddress(String((event as CustomEvent<string>).detail ?? ''));
    addEventListener(LINK_EVENT, on);
    return () => removeEventListener(LINK_EVENT, on);
  }, []);
  if (!address) return null;
  return (
    <div class="link-target" aria-hidden="true">
      <bdi>{address}</bdi>
    </div>
  );
}
