// @ts-check
// The frame of the tools that take one file arrives with the tool screens.
export {};
