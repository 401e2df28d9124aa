// The bridge to the native side, as the generated bindings use it: invoke a
// command, listen to an event (every time or once) and emit one, over a
// transport that the host sets once at start-up (tests set a recording one).

export type Unlisten = () => void;

export interface Transport {
  // Resolves with the command's answer, rejects with its error value.
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // `window` limits the listener or the emission to one window.
  listen(event: string, handler: (payload: unknown) => void, window?: string): Promise<Unlisten>;
  emit(event: string, payload: unknown, window?: string): Promise<void>;
}

let transport: Transport | null = null;

export function setTransport(t: Transport | null): void {
  transport = t;
}

function current(): Transport {
  if (transport === null) throw new Error("no IPC transport has been set");
  return transport;
}

// Without `args` the command is invoked with no arguments object at all.
export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const t = current();
  const answer = args === undefined ? await t.invoke(command) : await t.invoke(command, args);
  return answer as T;
}

export function listen<T>(event: string, handler: (payload: T) => void, window?: string): Promise<Unlisten> {
  return current().listen(event, (payload) => handler(payload as T), window);
}

// Calls `handler` for the first event only.
export async function once<T>(event: string, handler: (payload: T) => void, window?: string): Promise<Unlisten> {
  let fired = false;
  let unlisten: Unlisten | null = null;
  unlisten = await listen<T>(
    event,
    (payload) => {
      if (fired) return;
      fired = true;
      if (unlisten !== null) unlisten();
      handler(payload);
    },
    window,
  );
  return unlisten;
}

export function emit<T>(event: string, payload: T, window?: string): Promise<void> {
  return current().emit(event, payload, window);
}

export interface EventHandle<T> {
  listen(handler: (payload: T) => void): Promise<Unlisten>;
  once(handler: (payload: T) => void): Promise<Unlisten>;
  emit(payload: T): Promise<void>;
}

// An event for every window, and `event(window)` for one window alone.
export type TypedEvent<T> = EventHandle<T> & ((window: string) => EventHandle<T>);

export function makeEvent<T>(name: string): TypedEvent<T> {
  const handle = (window?: string): EventHandle<T> => ({
    listen: (handler) => listen<T>(name, handler, window),
    once: (handler) => once<T>(name, handler, window),
    emit: (payload) => emit<T>(name, payload, window),
  });
  return Object.assign((window: string) => handle(window), handle());
}
