// The picture converter's WebAssembly module as base64 text (wasm-plugin.ts).
declare module "virtual:i420-to-rgba" {
  const wasm: string;
  export default wasm;
}
