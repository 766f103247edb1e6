// What a page of the simulated back end asks for in its address (?empty, ?slow, ?noai, ...).
export interface MockOptions {
  empty: boolean;
  latencyMs: number;
  intelligence: 'on' | 'none';
  cloud?: string; // a cloud provider connected with a key from the start
  draftStepMs?: number;
  platform: string;
  firstRun: boolean;
  rows: number; // generated Inbox conversations beside the fixed samples
  trap: string; // where the hostile sample message points its requests
  long: number; // messages of the long sample conversation (none when 0)
}

export function mockOptions(params: URLSearchParams): MockOptions {
  const options: MockOptions = {
    empty: params.has('empty'),
    latencyMs: params.has('slow') ? 400 : params.has('instant') ? 0 : 40,
    intelligence: params.has('noai') ? 'none' : 'on',
    platform: params.get('platform') || 'windows',
    firstRun: params.has('firstrun'),
    rows: Math.min(Math.max(Number(params.get('rows') ?? 40) || 0, 0), 20_000),
    trap: params.get('trap') ?? 'http://127.0.0.1:9/',
    long: Math.min(Math.max(Number(params.get('long') ?? 0) || 0, 0), 1000),
  };
  if (params.has('slowdraft')) options.draftStepMs = 600;
  const cloud = params.get('cloud');
  if (cloud) options.cloud = cloud;
  return options;
}
