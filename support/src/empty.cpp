// The library is headers alone until its first source file comes.
