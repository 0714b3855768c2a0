import { describe, expect, it } from "vitest";
import { avatarDesign, avatarHash } from "./avatar";

describe("avatarHash", () => {
  it.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
    // UTF-16 code units, not UTF-8 bytes: "é" is one unit, "😀" two surrogates.
    ["é", 1812687940],
    ["😀", 3409036472],
  ])("of %j is %i", (id, hash) => {
    expect(avatarHash(id)).toBe(hash);
  });
});

describe("avatarDesign", () => {
  // "a" hashes to 0xe40c292c: its top bit is set, so a signed shift would go wrong here.
  it("derives colours and positions from the unsigned hash", () => {
    expect(avatarDesign("a", "account")).toEqual({
      background: "#6366f1",
      shapes: [
        { shape: "circle", cx: 17, cy: 14, r: 14, fill: "#10b981", opacity: 0.8 },
        { shape: "circle", cx: 23, cy: 26, r: 9, fill: "#6366f1", opacity: 0.7 },
      ],
      clip: "circle",
    });
    expect(avatarDesign("a", "organization").shapes[1]).toEqual({
      shape: "square", x: 4, y: 4, size: 32, fill: "#6366f1", opacity: 0.55, rotation: 340,
    });
  });

  it("is the same for the same identifier, and an organization's differs only in the third shape and the outline", () => {
    for (const id of ["user_01HZX", "acme", "é", ""]) {
      const account = avatarDesign(id, "account");
      const org = avatarDesign(id, "organization");
      expect(avatarDesign(id, "account")).toEqual(account);
      expect(org.background).toBe(account.background);
      expect(org.shapes[0]).toEqual(account.shapes[0]);
      expect(org.shapes[1].fill).toBe(account.shapes[1].fill);
      expect([account.clip, org.clip]).toEqual(["circle", "rounded-square"]);
    }
  });
});
