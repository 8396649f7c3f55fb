import { describe, expect, it } from "vitest";
import type { CloudUser } from "../lib/cloud/types";
import { NEW_PEOPLE_SEARCH, peopleTransition, type PeopleEvent, type PeopleSearch } from "./accountPeople";

const bob: CloudUser = { uid: "u2", username: "bob", displayName: "Bob", email: "b@x" };
const carol: CloudUser = { uid: "u3", username: "carol", displayName: "Carol", email: "c@x" };

describe("people search transitions", () => {
  const search = (patch: Partial<PeopleSearch> = {}): PeopleSearch => ({ ...NEW_PEOPLE_SEARCH, ...patch });

  it.each<[string, PeopleSearch, PeopleEvent, Partial<PeopleSearch>]>([
    ["a short query empties the results", search({ results: [bob], searched: true }), { type: "typed", text: " b " }, { query: " b ", results: [], searched: false }],
    ["a longer query keeps them until the answer", search({ results: [bob], searched: true }), { type: "typed", text: "bo" }, { query: "bo", results: [bob], searched: false }],
    ["a search starts", search(), { type: "searchStarted" }, { searching: true }],
    ["its answer replaces the results", search({ results: [bob], searching: true }), { type: "searchDone", results: [carol] }, { results: [carol], searching: false, searched: true }],
    ["a failed search keeps the earlier ones", search({ results: [bob], searching: true }), { type: "searchDone" }, { results: [bob], searching: false, searched: true }],
    ["an invitation starts, its earlier failure forgotten", search({ failed: { u2: true } }), { type: "inviteStarted", uid: "u2" }, { sending: { u2: true }, failed: { u2: false } }],
    ["an invitation went out", search({ sending: { u2: true, u3: true } }), { type: "inviteDone", uid: "u2", ok: true }, { sending: { u2: false, u3: true } }],
    ["an invitation failed", search({ sending: { u2: true } }), { type: "inviteDone", uid: "u2", ok: false }, { sending: { u2: false }, failed: { u2: true } }],
  ])("%s", (_name, before, event, after) => {
    expect(peopleTransition(before, event)).toEqual({ ...before, ...after });
  });
});
