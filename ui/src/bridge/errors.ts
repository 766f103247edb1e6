// The form in which every failed command reaches the screens: the back end's ApiError
// {message, help}, whatever transport carried it.
export class CommandError extends Error {
  readonly help: string | null;
  constructor(message: string, help: string | null = null) {
    super(message);
    this.name = 'CommandError';
    this.help = help;
  }
}

// Turns any failure value into a CommandError: an object with a text message keeps it (and its help
// when that is a text); anything else becomes its text form with no help.
export function toCommandError(failure: unknown): CommandError {
  if (failure instanceof CommandError) return failure;
  if (failure !== null && typeof failure === 'object') {
    const { message, help } = failure as { message?: unknown; help?: unknown };
    if (typeof message === 'string') return new CommandError(message, typeof help === 'string' ? help : null);
  }
  return new CommandError(String(failure));
}
