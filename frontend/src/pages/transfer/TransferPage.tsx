export function TransferPage() {
  return <h1 className="text-xl font-semibold">Transfer</h1>;
}
