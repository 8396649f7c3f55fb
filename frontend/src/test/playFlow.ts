// Plays events through a flow's reducer in tests.

/** The last state and every effect the reducer asked for on the way, in order. */
export function playFlow<State, Event, Effect>(
  reducer: (state: State, event: Event) => { state: State; effects: Effect[] },
  events: readonly Event[],
  from: State,
): { state: State; effects: Effect[] } {
  let state = from;
  const effects: Effect[] = [];
  for (const event of events) {
    const step = reducer(state, event);
    state = step.state;
    effects.push(...step.effects);
  }
  return { state, effects };
}
