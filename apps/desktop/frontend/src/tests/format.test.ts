import { describe, expect, it } from "vitest";
import { normaliseDeviceIdInput, spacedId, textLength, timeOfDay } from "../format";

describe("device ID field", () => {
  it.each([
    ["12a-34 5678 90", "123 456 789"],
    ["1234567890123", "123 456 789"],
    [" 987-654-321 ", "987 654 321"],
    ["12345", "123 45"],
    ["abc", ""],
    ["", ""],
    ["１２３", ""], // full-width digits are no device ID digits
    ["123 456 78", "123 456 78"],
  ])("%j shows %j", (typed, shown) => {
    expect(normaliseDeviceIdInput(typed)).toBe(shown);
  });
});

describe("helpers", () => {
  it.each([
    [123456789, "123 456 789"],
    ["123456789", "123 456 789"],
    [1234, "123 4"],
    [12, "12"],
  ])("spacedId(%j)", (id, text) => expect(spacedId(id)).toBe(text));

  it("counts text as UTF-16 units: an astral character counts two", () => {
    expect(textLength("abcdefg")).toBe(7);
    expect(textLength("😀😀😀😀")).toBe(8);
    expect(textLength("ä")).toBe(1);
  });

  it("gives the local time of day with two-digit hours and minutes", () => {
    const at = new Date(2024, 0, 2, 9, 5, 59).getTime();
    expect(timeOfDay(at)).toBe("09:05");
  });
});
