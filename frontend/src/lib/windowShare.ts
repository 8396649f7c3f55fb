// The small windows' share lives with the other transfer flows; their stores
// still import it from here.
export * from "../flows/windowShare";
