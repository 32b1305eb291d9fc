export type PageId = "dashboard" | "devices" | "favorites" | "sessions" | "files" | "address-book" | "account" | "settings";
