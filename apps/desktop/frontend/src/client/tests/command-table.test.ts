import {readdirSync, readFileSync} from 'node:fs';
import {join} from 'node:path';
import {describe, expect, it} from 'vitest';
import type {Bridge} from '../bridge';
import {createBackend} from '../backend';
import '../../../tests/support/fake-kestavon.js';

// The shell writes its commands' names and argument keys to this file (its
// own test fails when the file and the declarations differ); the page's
// client and the fake bridge the page's tests run against are held to it.
type Table = Record<string, Record<string, 'required'|'optional'>>;
const frontend = join(__dirname, '..', '..', '..');
const table = JSON.parse(readFileSync(join(frontend, '..', 'shell', 'command_table.json'), 'utf8')) as Table;

const fake = (globalThis as unknown as {
                 FakeKestavon: typeof import('../../../tests/support/fake-kestavon').default
             }).FakeKestavon;

const sortedKeys = (keys: Iterable<string>) => [...new Set(keys)].sort();

// What the client sends: each member called with arguments that are present
// and have every property (absent ones are then optional keys left out).
function commandsOfBackend(): Map<string, string[]> {
    const sent = new Map<string, string[]>();
    const resolved = () => Promise.resolve(() => undefined);
    const recording = {
        available: true,
        invoke: (name: string, args: Record<string, unknown> = {}) => {
            sent.set(name, sortedKeys([...(sent.get(name) ?? []), ...Object.keys(args)]));
            return Promise.resolve(null);
        },
        call: resolved,
        listen: resolved,
        listenWithOpen: resolved,
        openFrameChannel: resolved,
    };
    const backend = createBackend(recording as unknown as Bridge) as unknown as Record<string, unknown>;
    const anything =
        new Proxy({}, {get: (_target, key) => (key === Symbol.toPrimitive ? () => '1' : undefined)});
    for (const member of Object.values(backend)) {
        if (typeof member === 'function') void member(anything, anything, anything, anything);
    }
    // The bridge asks for a session's frames itself, once its channel is open.
    const bridgeSource = readFileSync(join(__dirname, '..', 'bridge.ts'), 'utf8');
    for (const [, name, keys] of bridgeSource.matchAll(/this\.invoke\("(\w+)", \{([^}]*)\}\)/g)) {
        sent.set(name, sortedKeys(keys.split(',').map((key) => key.split(':')[0].trim())));
    }
    return sent;
}

function sourcesUnder(dir: string): string[] {
    return readdirSync(dir, {withFileTypes: true}).flatMap((entry) => {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) return sourcesUnder(path);
        return /\.(ts|tsx|js)$/.test(entry.name) ? [path] : [];
    });
}

describe('the command table', () => {
    it('has every command the client sends, with exactly the keys it sends, and no other', () => {
        const sent = commandsOfBackend();
        expect(sortedKeys(sent.keys())).toEqual(sortedKeys(Object.keys(table)));
        for (const [name, keys] of sent) {
            expect({name, keys}).toEqual({name, keys: sortedKeys(Object.keys(table[name]))});
        }
    });

    it('has every command the fake bridge answers, its ready core\'s and those the tests give it', () => {
        const host = new fake.FakeHost().useReadyCore() as unknown as {handlers: Record<string, unknown>};
        const given = new Set(Object.keys(host.handlers));
        expect(given.size).toBeGreaterThan(0);
        for (const file
                 of [...sourcesUnder(join(frontend, 'src')), ...sourcesUnder(join(frontend, 'tests'))]) {
            for (const [, name] of readFileSync(file, 'utf8').matchAll(/\.(?:respond|handle)\(\s*"(\w+)"/g))
                given.add(name);
        }
        expect(sortedKeys(given).filter((name) => !(name in table))).toEqual([]);
    });
});
