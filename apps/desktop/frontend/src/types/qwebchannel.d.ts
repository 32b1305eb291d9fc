declare module "qwebchannel" {
  export class QWebChannel {
    constructor(transport: unknown, init: (channel: { objects: Record<string, unknown> }) => void);
  }
}
